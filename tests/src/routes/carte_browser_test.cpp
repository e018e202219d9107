// The campus map page in a real headless browser against the whole server
// (route table, middleware stack and content-security policy), hosted and
// local, with the room routes reading a seeded store and the tiles coming
// from a fake tile server: pins and their tooltips as text, the deep link,
// the room schedule and free-room panels, the campus choice, and the
// administrator's placement, kept when hosted and only shown locally.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/emargement/png.hpp"
#include "core/models.hpp"
#include "src/app/router.hpp"
#include "src/modules/rooms.hpp"
#include "src/routes/rooms.hpp"
#include "src/support/blocking.hpp"
#include "src/support/runtime.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/accessibility.hpp"
#include "tests/support/page_activity.hpp"
#include "tests/support/png_pixels.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using velk::testing::Browser;
using velk_core::models::AgendaEvent;

constexpr std::string_view kAdmin = "900";
constexpr std::string_view kStudent = "901";

// Every call the page makes to the analytics hook, as "name {json}",
// whichever function the shell's gateway installs there.
constexpr std::string_view kTracks =
    "window.__tracks = [];"
    "(function () { var inner = function () {};"
    "  var outer = function (name, props) {"
    "    window.__tracks.push(name + ' ' + JSON.stringify(props || {})); return inner(name, props); };"
    "  Object.defineProperty(window, 'velkTrack', {configurable: true,"
    "    get: function () { return outer; }, set: function (f) { if (f !== outer) inner = f; }}); })();";

std::string tile_png() {
  std::string pixels;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const bool line = x % 64 == 0 || y % 64 == 0;
      pixels += line ? std::string("\xb0\xc4\xb0\xff", 4) : std::string("\xe8\xf0\xe4\xff", 4);
    }
  return velk_core::emargement::png::encode_pixels(256, 256, 6, 4, pixels).value();
}

// The map's movements, counted from Leaflet's own events as the library
// arrives: `__mapMoving` is above 0 while a move (a flight) runs.
constexpr std::string_view kMapMotion =
    "(function () { var lib; window.__mapMoving = 0;"
    "  Object.defineProperty(window, 'L', {configurable: true, get: function () { return lib; },"
    "    set: function (v) { lib = v; if (v && v.Map && v.Map.addInitHook) v.Map.addInitHook(function () {"
    "      this.on('movestart', function () { window.__mapMoving++; });"
    "      this.on('moveend', function () { window.__mapMoving = Math.max(0, window.__mapMoving - 1); }); }); }});"
    "})();";

// Leaflet blends its tiles with `mix-blend-mode: plus-lighter` (against
// seams between tiles in Chromium), a mode the accessibility engine cannot
// compute colours through: its contrast rule then fails to run on the whole
// page. The test's copy of the page draws the tiles without it (a sheet of
// the script's own, which the page's policy does not govern), so that the
// map is judged with its tiles.
constexpr std::string_view kTilesUnblended =
    "document.addEventListener('DOMContentLoaded', function () {"
    "  var sheet = new CSSStyleSheet();"
    "  sheet.replaceSync('.leaflet-container .leaflet-tile { mix-blend-mode: normal !important; }');"
    "  document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);"
    "});";

// The browser's "today", in the machine's zone (the browser shares it).
std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char out[9];
  std::strftime(out, sizeof out, "%Y%m%d", &tm);
  return out;
}

AgendaEvent event(std::string start, std::string title) {
  AgendaEvent e;
  e.start = std::move(start);
  e.title = std::move(title);
  e.date = "20260105";
  return e;
}

class CarteInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(velk::testing::kChromium)) GTEST_SKIP() << "chromium is not installed";
    const std::string png = tile_png();
    tiles_.route("127.0.0.1", "GET", "*", [png](const velk::fakes::Recorded&) {
      return velk::fakes::Script{200, {{"Content-Type", "image/png"}}, png};
    });
    today_ = local_today();
  }

  void TearDown() override {
    browser_.reset();
    guard_.reset();
    io_.stop();
    loop_.reset();
    velk::support::blocking::drain();
  }

  // Serves the whole server in the local or the hosted form, with the store
  // seeded, and signs in an administrator and a student.
  void start(bool local) {
    auto config = velk::context::config::Config::from_env(velk::testing::no_env());
    config.admins = {std::string(kAdmin)};
    config.tiles = velk::context::config::TileServer{"https://127.0.0.1:" + std::to_string(tiles_.port()), ""};
    state_.emplace(velk::context::AppState::new_local(config, io_, velk::testing::no_env()));
    state_->local = local;
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto bound = velk::web::serve(io_, "127.0.0.1", 0, velk::app::build_router(*state_, local ? port : nullptr));
    ASSERT_TRUE(bound);
    port->store(bound->port);
    base_ = "http://127.0.0.1:" + std::to_string(bound->port);
    guard_.emplace(asio::make_work_guard(io_));
    loop_.emplace(io_, velk::testing::kRuntimeThreads);
    seed();
  }

  template <class T>
  T on_loop(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    return done.get();
  }

  void sign_in(std::string_view user_id) {
    velk::session::UserSession s;
    s.user_id = std::string(user_id);
    s.group_id = "g1";
    on_loop(state_->sessions.set("sid-" + std::string(user_id), s));
  }

  void busy(const std::string& room, std::vector<velk::modules::rooms::BusyInterval> intervals) {
    on_loop(state_->cache.set(velk::modules::rooms::room_busy_key(room, today_), intervals, 3600));
  }

  // Four known rooms, two placed; today 101 is busy all day, 102 and 104 are
  // free and 103's list is being computed elsewhere (its lock is taken).
  void seed() {
    auto& cache = state_->cache;
    const std::string registry(velk::modules::rooms::kRoomRegistryKey);
    on_loop(cache.hset(registry, "101", "KE-<b>101</b>"));
    on_loop(cache.hset(registry, "102", "KE-102"));
    on_loop(cache.hset(registry, "103", "KE-<i>103</i>"));
    on_loop(cache.hset(registry, "104", "KE-<u>104</u>"));
    on_loop(cache.hset(std::string(velk::modules::rooms::kRoomMapKey), "101",
                       velk::modules::rooms::position_text(50.0001, 3.0001)));
    on_loop(cache.hset(std::string(velk::modules::rooms::kRoomMapKey), "102",
                       velk::modules::rooms::position_text(49.9999, 2.9998)));
    busy("101", {{0, 1440}});
    busy("102", {});
    busy("104", {});
    ASSERT_TRUE(on_loop(cache.try_lock("roombusycalc:103:" + today_, 120)));
    // Unsorted, with a repeat and an event without a start.
    on_loop(cache.set(velk::modules::rooms::room_schedule_key("101", "20260105"),
                      std::vector<AgendaEvent>{event("10:15:00", "Réseaux <script>x</script>"),
                                               event("08:00:00", "Maths"), event("08:00:00", "Maths"),
                                               event("", "Sans heure")},
                      900));
    for (const char* room : {"102", "104", "555"})
      on_loop(cache.set(velk::modules::rooms::room_schedule_key(room, today_), std::vector<AgendaEvent>{}, 900));
    // Both users' weeks voted for the south campus.
    on_loop(cache.hincrby("campusvotes:" + std::string(kAdmin), "sud", 3, 3600));
    on_loop(cache.hincrby("campusvotes:" + std::string(kStudent), "sud", 3, 3600));
    sign_in(kAdmin);
    sign_in(kStudent);
  }

  // A browser signed in as `user_id` (and holding the local token when the
  // server is local) on `target`.
  void open(std::string_view user_id, const std::string& target) {
    browser_ = Browser::launch(dir_.path());
    ASSERT_TRUE(browser_);
    browser_->call("Network.enable");
    browser_->call("Network.setBypassServiceWorker", json{{"bypass", true}});
    browser_->call("Security.setIgnoreCertificateErrors", json{{"ignore", true}});
    browser_->call("Network.setCookie",
                   json{{"name", "velk_session"}, {"value", "sid-" + std::string(user_id)}, {"url", base_ + "/"}});
    if (state_->local)
      browser_->call("Network.setCookie", json{{"name", "velk_local"}, {"value", *state_->local_token}, {"url", base_ + "/"}});
    browser_->set_viewport(1100, 760);
    browser_->add_init_script(std::string(kTracks));
    browser_->add_init_script(std::string(kMapMotion));
    browser_->add_init_script(std::string(velk::testing::kPageActivity));
    browser_->add_init_script(std::string(kTilesUnblended));
    browser_->navigate(base_ + target);
  }

  std::string text(const std::string& selector) {
    const json v = browser_->eval("(function () { var n = document.querySelector(" + json(selector).dump() +
                                  "); return n ? n.textContent : null; })()");
    return v.is_string() ? v.get<std::string>() : "<absent>";
  }
  int count(const std::string& selector) {
    return browser_->eval("document.querySelectorAll(" + json(selector).dump() + ").length").get<int>();
  }
  std::string texts(const std::string& selector) {
    return browser_
        ->eval("Array.prototype.map.call(document.querySelectorAll(" + json(selector).dump() +
               "), function (n) { return n.textContent; }).join('|')")
        .get<std::string>();
  }
  std::vector<std::string> tracks(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& t : browser_->eval("window.__tracks")) {
      const auto line = t.get<std::string>();
      if (line.rfind(std::string(name) + " ", 0) == 0) out.push_back(line.substr(name.size() + 1));
    }
    return out;
  }
  void click(const std::string& selector) {
    browser_->eval("document.querySelector(" + json(selector).dump() + ").click()");
  }
  // A real mouse click on the map, at a share of its width and height.
  void click_map(double x, double y) {
    const json box = browser_->eval(
        "(function () { var r = document.getElementById('map').getBoundingClientRect();"
        " return [r.left, r.top, r.width, r.height]; })()");
    const double px = box[0].get<double>() + box[2].get<double>() * x;
    const double py = box[1].get<double>() + box[3].get<double>() * y;
    for (const char* type : {"mousePressed", "mouseReleased"}) {
      browser_->call("Input.dispatchMouseEvent",
                     json{{"type", type}, {"x", px}, {"y", py}, {"button", "left"}, {"clickCount", 1}});
    }
  }
  // On a timeout, what the page shows and what went wrong in it.
  bool wait(const std::string& expression) {
    if (browser_->wait_for(expression, 15s)) return true;
    for (const auto& p : browser_->problems()) ADD_FAILURE() << p;
    ADD_FAILURE() << browser_->eval("document.body ? document.body.innerHTML.slice(0, 3000) : ''").dump();
    return false;
  }

  std::vector<std::string> placed_ids() {
    std::vector<std::string> ids;
    for (const auto& [id, position] : on_loop(state_->cache.hgetall(std::string(velk::modules::rooms::kRoomMapKey))))
      ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The store as the page's writes leave it, once the server has answered
  // every one of them (it answers once it has stored).
  std::vector<std::string> placed_ids_once() {
    EXPECT_TRUE(wait(velk::testing::quiet("/api/admin/rooms/map")));
    return placed_ids();
  }

  asio::io_context io_;
  velk::fakes::FakeServer tiles_;
  std::optional<velk::context::AppState> state_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::optional<velk::support::runtime::Runners> loop_;
  velk::testing::TempDir dir_;
  std::unique_ptr<Browser> browser_;
  std::string base_;
  std::string today_;
};

TEST_F(CarteInBrowser, DeepLinkPinsAsTextAndPlacementKeptWhenHosted) {
  start(false);
  open(kAdmin, "/carte?room=101&code=Salle%20X&date=20260105");
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2 && !!document.querySelector('.room-events')"));

  // The deep link: the pin selected, the address's code as title, the
  // asked day's events sorted, without repeats or startless events.
  EXPECT_EQ(count(".room-pin.selected"), 1);
  EXPECT_EQ(text("#room-detail .room-title"), "Salle X");
  EXPECT_EQ(text("#room-detail .room-date"), "Planning — 05/01/2026");
  EXPECT_EQ(count("#room-detail .room-note"), 0);
  EXPECT_EQ(texts(".room-events li"), "08:00 Maths|10:15 Réseaux <script>x</script>");
  EXPECT_EQ(count(".room-events script"), 0);
  // The tracked code is the pin's own, never the address's.
  EXPECT_THAT(tracks("carte-room-open"), ElementsAre(R"({"room":"KE-<b>101</b>","placed":true})"));
  // A deep link leaves the map on the default campus, whatever the votes.
  EXPECT_EQ(text(".carte-campus button.on"), "Nord");
  EXPECT_FALSE(tiles_.requests().empty());

  // Tooltips hold the codes as text; an administrator's pins are draggable.
  browser_->eval("document.querySelectorAll('.room-pin').forEach(function (p) {"
                 " p.dispatchEvent(new MouseEvent('mouseover', {bubbles: true})); })");
  ASSERT_TRUE(wait("document.querySelectorAll('.leaflet-tooltip').length === 2"));
  EXPECT_EQ(browser_->eval("Array.prototype.map.call(document.querySelectorAll('.leaflet-tooltip'),"
                           " function (t) { return t.textContent; }).sort().join('|')"),
            "KE-102|KE-<b>101</b>");
  EXPECT_EQ(count(".leaflet-tooltip b"), 0);
  EXPECT_EQ(count(".room-pin.leaflet-marker-draggable"), 2);

  // The known rooms from the registry, filtered, armed, then placed by a
  // click on the map: the position reaches the store.
  ASSERT_FALSE(browser_->eval("document.getElementById('admin-panel').hidden").get<bool>());
  ASSERT_TRUE(wait("document.querySelectorAll('.carte-room').length === 4"));
  EXPECT_EQ(texts(".carte-room"), "KE-102✓ placée|KE-<b>101</b>✓ placée|KE-<i>103</i>à placer|KE-<u>104</u>à placer");
  browser_->eval("(function () { var f = document.getElementById('room-filter'); f.value = '<I';"
                 " f.dispatchEvent(new Event('input')); })()");
  EXPECT_EQ(texts(".carte-room"), "KE-<i>103</i>à placer");
  click(".carte-room");
  EXPECT_EQ(text("#place-hint"), "Clique sur la carte pour placer KE-<i>103</i>.");
  EXPECT_EQ(count(".carte-room.armed"), 1);
  ASSERT_TRUE(wait("window.__mapMoving === 0"));  // the deep link's flight ends
  click_map(0.3, 0.2);
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 3"));
  EXPECT_EQ(text("#place-hint"), "KE-<i>103</i> placée. Choisis-en une autre.");
  EXPECT_THAT(placed_ids_once(), ElementsAre("101", "102", "103"));

  // Removing a placed room from its panel takes it off the map and the store.
  browser_->eval("Array.prototype.some.call(document.querySelectorAll('.room-pin'), function (p) {"
                 " p.click(); return document.querySelector('#room-detail .room-title').textContent === 'KE-102'; })");
  ASSERT_EQ(text("#room-detail .room-title"), "KE-102");
  click("#room-detail .room-remove");
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2"));
  EXPECT_TRUE(browser_->eval("document.getElementById('room-detail').hidden").get<bool>());
  EXPECT_THAT(placed_ids_once(), ElementsAre("101", "103"));
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

TEST_F(CarteInBrowser, PlacementIsShownButNotKeptLocally) {
  start(true);
  open(kAdmin, "/carte");
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2 &&"
                   " document.querySelectorAll('.carte-room').length === 4"));
  browser_->eval("document.querySelectorAll('.carte-room')[2].click()");
  click_map(0.3, 0.2);
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 3"));
  EXPECT_EQ(text("#place-hint"), "KE-<i>103</i> placée. Choisis-en une autre.");
  // The desktop program has no placement route: nothing is kept.
  const json status = browser_->eval(
      "fetch('/api/admin/rooms/map', {method: 'POST', credentials: 'same-origin',"
      " headers: {'Content-Type': 'application/json',"
      "  'X-CSRF-Token': document.querySelector('meta[name=\"csrf-token\"]').content},"
      " body: JSON.stringify({id: '103', lat: 50, lon: 3})}).then(function (r) { return r.status; })");
  EXPECT_EQ(status, 404);
  EXPECT_THAT(placed_ids(), ElementsAre("101", "102"));
  browser_->reload();
  ASSERT_TRUE(wait("document.querySelectorAll('.carte-room').length === 4"));
  EXPECT_EQ(count(".room-pin"), 2);
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

TEST_F(CarteInBrowser, FreeRoomsFromTheRouteRepeatWhilePendingAndAreTrackedOnce) {
  start(false);
  open(kStudent, "/carte");
  // No stored campus and no deep link: the map moves to the voted campus.
  ASSERT_TRUE(wait("!!document.querySelector('.carte-campus button.on') &&"
                   " document.querySelector('.carte-campus button.on').textContent === 'Sud'"));
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2"));
  EXPECT_TRUE(browser_->eval("document.getElementById('admin-panel').hidden").get<bool>());
  EXPECT_EQ(count(".leaflet-marker-draggable"), 0);

  click("#free-toggle");
  ASSERT_TRUE(wait("/Calcul en cours/.test(document.querySelector('.free-status') ?"
                   " document.querySelector('.free-status').textContent : '')"));
  EXPECT_EQ(text(".free-status"), "Calcul en cours… 3/4 salles");
  EXPECT_EQ(texts(".free-room"), "KE-102sur la carte|KE-<u>104</u>");
  EXPECT_EQ(count(".free-room u"), 0);
  EXPECT_EQ(count(".room-pin.free"), 1);
  EXPECT_THAT(tracks("carte-free-open"), ElementsAre("{}"));
  EXPECT_THAT(tracks("carte-free-search"), IsEmpty());

  // The last list lands: the page's own repeat finds the search complete.
  busy("103", {{0, 1440}});
  ASSERT_TRUE(wait("document.querySelector('.free-status').textContent === '2 libre(s) / 4'"));
  // No repeat is left to come.
  ASSERT_TRUE(wait("window.__activity.pending(2500) === 0 && " + velk::testing::quiet("/api/rooms/free")));
  const auto searches = tracks("carte-free-search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_THAT(searches[0], HasSubstr(R"("today":true,"free":2,"total":4})"));

  // A free room opens its schedule for the searched day.
  browser_->eval("document.querySelectorAll('.free-room')[1].click()");
  ASSERT_TRUE(wait("document.querySelector('#room-detail .room-body') &&"
                   " document.querySelector('#room-detail .room-body').textContent !== 'Chargement…'"));
  EXPECT_EQ(text("#room-detail .room-title"), "KE-<u>104</u>");
  EXPECT_EQ(text("#room-detail .room-note"), "Salle non encore placée sur la carte.");
  EXPECT_EQ(text("#room-detail .room-body"), "Aucun cours ce jour — salle libre.");
  EXPECT_EQ(count("#room-detail .room-remove"), 0);

  velk::testing::TempDir shots;
  std::filesystem::create_directories(shots.path());
  const char* keep = std::getenv("VELK_SCREENSHOTS");
  const auto shot = (keep ? std::filesystem::path(keep) : shots.path()) / "carte.png";
  browser_->screenshot(shot);
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);

  // Closing the panel returns the free pins to normal.
  click("#free-toggle");
  EXPECT_TRUE(browser_->eval("document.getElementById('free-panel').hidden").get<bool>());
  EXPECT_EQ(count(".room-pin.free"), 0);

  // The chosen campus is pressed, for whoever does not see its colour.
  const std::string pressed = "[...document.querySelectorAll('.carte-campus button')].filter(b => "
                              "b.getAttribute('aria-pressed') === 'true').map(b => b.textContent)";
  EXPECT_EQ(browser_->eval(pressed), json({"Sud"}));
  EXPECT_EQ(browser_->eval("document.querySelectorAll('.carte-campus button[aria-pressed=\"false\"]').length"),
            browser_->eval("document.querySelectorAll('.carte-campus button').length - 1"));
  // Choosing a campus stores it and is tracked.
  browser_->eval("document.querySelector('.carte-campus button[data-campus=\"centre\"]').click()");
  EXPECT_EQ(text(".carte-campus button.on"), "Centre");
  EXPECT_EQ(browser_->eval(pressed), json({"Centre"}));
  EXPECT_EQ(browser_->eval("localStorage.getItem('velk_campus')"), "centre");
  EXPECT_THAT(tracks("carte-campus"), ElementsAre(R"({"campus":"centre"})"));
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

// The administrator's room list and the map's controls read at 4.5:1 at
// least in both palettes, and each campus button fills the switcher: nothing of the map's grey shows
// beside a short label. Both read from what is drawn, at 1280 and 390 wide.
TEST_F(CarteInBrowser, AdminRoomListIsReadableAndTheCampusSwitcherHasNoStrip) {
  start(false);
  open(kAdmin, "/carte");
  ASSERT_TRUE(wait("document.querySelectorAll('.carte-room').length === 4"));
  // The contrast of every text in the room list and the map's own controls
  // on the first background behind it, the text's colour blended by its
  // opacity.
  const std::string contrast = R"js((() => {
    const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const light = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
    const lum = ([r, g, b]) => 0.2126 * light(r) + 0.7152 * light(g) + 0.0722 * light(b);
    const texts = [...document.querySelectorAll('.carte-room, .carte-room *, .carte-campus button, .carte-free button')]
      .filter((n) => [...n.childNodes].some((c) => c.nodeType === 3 && c.textContent.trim()));
    return texts.map((n) => {
      let back = n, bg, alpha = 1;
      for (; back; back = back.parentElement) {
        const style = getComputedStyle(back);
        alpha *= Number(style.opacity);
        bg = rgb(style.backgroundColor);
        if (bg.length === 3 || bg[3] > 0) break;
      }
      if (!back) bg = [255, 255, 255];
      const fg = rgb(getComputedStyle(n).color).slice(0, 3).map((c, i) => c * alpha + bg[i] * (1 - alpha));
      const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x);
      return [n.textContent, Math.round((hi + 0.05) / (lo + 0.05) * 100) / 100];
    });
  })())js";
  const std::string boxes = R"js((() => {
    const box = document.querySelector('.carte-campus').getBoundingClientRect();
    return [[box.left, box.top, box.right, box.bottom]].concat([...document.querySelectorAll('.carte-campus button')]
      .map((b) => { const r = b.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; }));
  })())js";
  velk::testing::TempDir shots;
  std::filesystem::create_directories(shots.path());
  const char* keep = std::getenv("VELK_SCREENSHOTS");
  const auto folder = keep ? std::filesystem::path(keep) : shots.path();
  struct Look {
    const char* name;
    int width;
    const char* scheme;
  };
  for (const Look look : {Look{"carte-admin-1280", 1280, "light"}, Look{"carte-admin-390", 390, "light"},
                          Look{"carte-admin-dark", 1280, "dark"}}) {
    SCOPED_TRACE(look.name);
    browser_->set_viewport(look.width, 900);
    browser_->call("Emulation.setEmulatedMedia",
                   json{{"features", json::array({json{{"name", "prefers-color-scheme"}, {"value", look.scheme}}})}});
    // Drawn again in the new size and scheme, every transition ended.
    ASSERT_TRUE(wait("new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => "
                     "r(document.getAnimations().length === 0))))"));
    const json ratios = browser_->eval(contrast);
    ASSERT_EQ(ratios.size(), 12u);  // four codes, four states, three campuses, the free rooms
    for (const auto& text_and_ratio : ratios) EXPECT_GE(text_and_ratio[1].get<double>(), 4.5) << text_and_ratio[0];

    // From the picture: at each button's middle, its far right edge inside
    // the switcher has the colour of its own left side.
    browser_->eval("document.querySelector('.carte-campus').scrollIntoView({block: 'nearest'})");
    const json rects = browser_->eval(boxes);
    const auto shot = folder / (std::string(look.name) + ".png");
    browser_->screenshot(shot);
    const auto pixels = velk::testing::read_png_file(shot.string());
    ASSERT_TRUE(pixels);
    const double scroll = browser_->eval("window.scrollY").get<double>();
    const auto px = [&](double x, double y) {
      return pixels->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y + scroll));
    };
    const double box_right = rects[0][2].get<double>();
    ASSERT_EQ(rects.size(), 4u);
    for (std::size_t i = 1; i < rects.size(); ++i) {
      const double mid = (rects[i][1].get<double>() + rects[i][3].get<double>()) / 2;
      EXPECT_EQ(px(box_right - 3, mid), px(rects[i][0].get<double>() + 3, mid)) << "button " << i;
    }
  }
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

// A room link opens the campus the room's code belongs to (here the
// centre's "BV" rooms), whatever the votes (south) and the stored choice
// (north) say, and without storing it as the student's choice; a code of no
// campus leaves the usual start.
TEST_F(CarteInBrowser, ARoomLinkOpensTheRoomsOwnCampus) {
  start(false);
  open(kStudent, "/carte?room=556&code=bv-204%20Amphi&date=20260105");
  ASSERT_TRUE(wait("!!document.querySelector('#room-detail .room-title')"));
  // Nothing that could move the map afterwards is asked for: no vote.
  ASSERT_TRUE(wait(velk::testing::quiet("/api/rooms/map")));
  EXPECT_EQ(browser_->eval(velk::testing::fetches_to("/api/user/campus")), json(0));
  EXPECT_EQ(text(".carte-campus button.on"), "Centre");
  EXPECT_EQ(browser_->eval("localStorage.getItem('velk_campus')"), json(nullptr));

  browser_->eval("localStorage.setItem('velk_campus', 'nord')");
  browser_->navigate(base_ + "/carte?room=557&code=BV-12&date=20260105");
  ASSERT_TRUE(wait("!!document.querySelector('#room-detail .room-title')"));
  EXPECT_EQ(text(".carte-campus button.on"), "Centre");
  EXPECT_EQ(browser_->eval("localStorage.getItem('velk_campus')"), "nord");

  browser_->navigate(base_ + "/carte?room=558&code=XX-1&date=20260105");
  ASSERT_TRUE(wait("!!document.querySelector('#room-detail .room-title')"));
  EXPECT_EQ(text(".carte-campus button.on"), "Nord");
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

// A screen reader hears each pin's room (and that it is free), the map's
// own buttons in French and the administrator's filter by its label; the
// free-room panel closes with Escape and gives the focus back to its
// button.
TEST_F(CarteInBrowser, PinsControlsAndPanelsSpeakFrenchAndAnswerTheKeyboard) {
  start(false);
  open(kAdmin, "/carte");
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2 &&"
                   " document.querySelectorAll('.carte-room').length === 4"));
  const std::string pins =
      "[...document.querySelectorAll('.room-pin')].map(p => p.getAttribute('role') + ' ' + "
      "p.getAttribute('aria-label')).sort()";
  EXPECT_EQ(browser_->eval(pins), json({"button Salle KE-102", "button Salle KE-<b>101</b>"}));
  EXPECT_EQ(browser_->eval("[...document.querySelectorAll('.leaflet-control-zoom a')].map(a => "
                           "a.title + '|' + a.getAttribute('aria-label'))"),
            json({"Zoomer|Zoomer", "Dézoomer|Dézoomer"}));
  EXPECT_EQ(browser_->eval("[...document.getElementById('room-filter').labels].map(l => l.textContent)"),
            json({"Filtrer les salles"}));

  const auto press = [&](const char* key, int code) {
    for (const char* type : {"rawKeyDown", "char", "keyUp"}) {
      json event{{"type", type}, {"key", key}, {"code", key}, {"windowsVirtualKeyCode", code}};
      if (std::string_view(type) == "char") {
        if (code != 13) continue;
        event["text"] = "\r";
      }
      browser_->call("Input.dispatchKeyEvent", event);
    }
  };
  // Opened from the keyboard, the panel takes the focus (its first field),
  // ahead of the map's campus buttons.
  browser_->eval("document.getElementById('free-toggle').focus()");
  press("Enter", 13);
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin.free').length === 1"));
  EXPECT_EQ(browser_->eval(pins), json({"button Salle KE-102, libre", "button Salle KE-<b>101</b>"}));
  EXPECT_EQ(browser_->eval("[...document.querySelectorAll('#free-panel input')].map(i => i.getAttribute('aria-label'))"),
            json({"Date", "Heure"}));
  EXPECT_EQ(browser_->eval("document.activeElement.id"), "free-date");
  // Closed by its own button, the focus goes back to the toggle.
  click("#free-panel .panel-close");
  ASSERT_TRUE(wait("document.getElementById('free-panel').hidden"));
  EXPECT_EQ(browser_->eval("document.activeElement.id"), "free-toggle");
  press("Enter", 13);
  ASSERT_TRUE(wait("!document.getElementById('free-panel').hidden"));
  press("Escape", 27);
  ASSERT_TRUE(wait("document.getElementById('free-panel').hidden"));
  EXPECT_EQ(browser_->eval("document.activeElement.id"), "free-toggle");
  EXPECT_EQ(count(".room-pin.free"), 0);
  EXPECT_EQ(browser_->eval(pins), json({"button Salle KE-102", "button Salle KE-<b>101</b>"}));
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

// The map's tiles are drawn (the engine judges the page over them).
constexpr std::string_view kTilesDrawn = "document.querySelectorAll('img.leaflet-tile-loaded').length > 0";

// The accessibility engine finds nothing serious on the administrator's
// map, with its tiles drawn, and with the free rooms and a room's schedule
// open too.
TEST_F(CarteInBrowser, AccessibleAtBothWidthsInBothSchemes) {
  start(false);
  open(kAdmin, "/carte");
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2"));
  velk::testing::expect_accessible(*browser_, "carte",
                                   "document.querySelectorAll('.room-pin').length === 2 && "
                                   "document.querySelectorAll('.carte-room').length === 4 && " +
                                       std::string(kTilesDrawn));
  click("#free-toggle");
  ASSERT_TRUE(wait("!!document.querySelector('.free-status')"));
  browser_->eval("document.querySelector('.room-pin').click()");
  ASSERT_TRUE(wait("!document.getElementById('room-detail').hidden"));
  for (const bool dark : {false, true}) {
    EXPECT_THAT(velk::testing::accessibility_violations(*browser_, dark), IsEmpty()) << "panels, dark " << dark;
  }
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

// The check sees the map: a contrast fault planted in the page (its title
// and menu in a grey that white barely sets off) is found over the drawn
// tiles, in both schemes.
TEST_F(CarteInBrowser, APlantedContrastFaultIsFoundOverTheTiles) {
  start(false);
  open(kStudent, "/carte");
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2 && " + std::string(kTilesDrawn)));
  browser_->eval("(() => { const s = new CSSStyleSheet();"
                 " s.replaceSync('.page-title, .sidebar-link { color: #eeeeee !important; }"
                 " .main-content, .sidebar { background: #ffffff !important; }');"
                 " document.adoptedStyleSheets = document.adoptedStyleSheets.concat([s]); return true; })()");
  for (const bool dark : {false, true}) {
    const auto found = velk::testing::accessibility_violations(*browser_, dark);
    EXPECT_THAT(found, ::testing::Contains(::testing::StartsWith("color-contrast: Elements must meet")))
        << (dark ? "dark" : "light");
    EXPECT_THAT(found, ::testing::Not(::testing::Contains(HasSubstr("failed to run"))));
  }
}

TEST_F(CarteInBrowser, UnknownStoredCampusAndADeepLinkWithoutPin) {
  start(false);
  open(kStudent, "/carte");
  browser_->eval("localStorage.setItem('velk_campus', 'atlantis')");
  browser_->reload();
  ASSERT_TRUE(wait("document.querySelectorAll('.room-pin').length === 2"));
  // Any stored key, even an unknown one, keeps the map off the voted campus:
  // the page does not even ask for it.
  EXPECT_EQ(browser_->eval(velk::testing::fetches_to("/api/user/campus")), 0);
  EXPECT_EQ(text(".carte-campus button.on"), "Nord");

  // A room without a pin, with a date that is not 8 characters: today.
  browser_->navigate(base_ + "/carte?room=555&code=B-12&date=2026");
  ASSERT_TRUE(wait("document.querySelector('#room-detail .room-body') &&"
                   " document.querySelector('#room-detail .room-body').textContent !== 'Chargement…'"));
  EXPECT_EQ(count(".room-pin.selected"), 0);
  EXPECT_EQ(text("#room-detail .room-title"), "B-12");
  EXPECT_EQ(text("#room-detail .room-date"),
            "Planning — " + today_.substr(6, 2) + "/" + today_.substr(4, 2) + "/" + today_.substr(0, 4));
  EXPECT_EQ(text("#room-detail .room-note"), "Salle non encore placée sur la carte.");
  EXPECT_EQ(text("#room-detail .room-body"), "Aucun cours ce jour — salle libre.");
  EXPECT_THAT(tracks("carte-room-open"), ElementsAre(R"({"room":"inconnue","placed":false})"));
  click("#room-detail .panel-close");
  EXPECT_TRUE(browser_->eval("document.getElementById('room-detail').hidden").get<bool>());
  EXPECT_THAT(browser_->problems(), IsEmpty());
}

}  // namespace
