// The campus map page in a real headless browser under the real content
// security policy, with fixture answers for the room routes and a fake tile
// server: pins, the deep link, both panels, tooltips as text, the free-room
// repeat and the administrator's placement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/emargement/png.hpp"
#include "src/app/router.hpp"
#include "src/app/service_worker.hpp"
#include "src/app/static_files.hpp"
#include "src/middleware/csp.hpp"
#include "src/routes/pages/carte.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace pages = velk::routes::pages;

// Runs after the page's own script: checks the deep link, opens a pin's
// tooltip, the free-room panel and (for an administrator) places a room,
// then reports what it saw.
constexpr std::string_view kDriver = R"js(
(function () {
  var seen = {tracks: ''};
  var realTrack = window.velkTrack;
  window.velkTrack = function (name, props) { seen.tracks += name + ';'; return realTrack(name, props); };
  function q(sel) { return document.querySelector(sel); }
  function text(sel) { var n = q(sel); return n ? n.textContent : ''; }
  function until(test, then, left) {
    left = left === undefined ? 200 : left;
    if (test() || left <= 0) return then();
    setTimeout(function () { until(test, then, left - 1); }, 50);
  }
  until(function () { return document.querySelectorAll('.room-pin').length >= 2 && text('.room-body') !== 'Chargement…'; },
        function () {
    seen.pins = String(document.querySelectorAll('.room-pin').length);
    seen.selected = String(document.querySelectorAll('.room-pin.selected').length);
    seen.title = text('#room-detail .room-title');
    seen.date = text('#room-detail .room-date');
    seen.note = text('#room-detail .room-note');
    seen.events = Array.prototype.map.call(document.querySelectorAll('.room-events li'),
                                           function (li) { return li.textContent; }).join('|');
    seen.campus = text('.carte-campus button.on');
    var pins = document.querySelectorAll('.room-pin');
    for (var i = 0; i < pins.length; i++) pins[i].dispatchEvent(new MouseEvent('mouseover', {bubbles: true}));
    seen.tooltips = Array.prototype.map.call(document.querySelectorAll('.leaflet-tooltip'),
                                             function (t) { return t.textContent; }).sort().join('|');
    seen.tooltip_elements = String(document.querySelectorAll('.leaflet-tooltip b').length);
    document.getElementById('free-toggle').click();
    until(function () { return /libre/.test(text('.free-status')); }, function () {
      seen.free_status = text('.free-status');
      seen.free_rooms = Array.prototype.map.call(document.querySelectorAll('.free-room'),
                                                 function (b) { return b.textContent; }).join('|');
      seen.free_pins = String(document.querySelectorAll('.room-pin.free').length);
      seen.admin_shown = String(!document.getElementById('admin-panel').hidden);
      var rooms = document.querySelectorAll('.carte-room');
      seen.known = Array.prototype.map.call(rooms, function (b) { return b.textContent; }).join('|');
      var toPlace = Array.prototype.filter.call(rooms, function (b) { return !b.classList.contains('placed'); })[0];
      if (toPlace) {
        toPlace.click();
        seen.armed_hint = text('#place-hint');
        var box = document.getElementById('map').getBoundingClientRect();
        document.getElementById('map').dispatchEvent(new MouseEvent('click', {
          bubbles: true, clientX: box.left + box.width / 3, clientY: box.top + box.height / 3}));
        seen.placed_hint = text('#place-hint');
        seen.pins_after = String(document.querySelectorAll('.room-pin').length);
      }
      setTimeout(function () { fetch('/report?' + new URLSearchParams(seen)); }, 300);
    });
  });
})();
)js";

struct Seen {
  std::mutex mutex;
  std::string report;
  int free_calls = 0;
  std::vector<std::string> placements;
  std::vector<std::string> schedule_queries;
};

std::string tile_png() {
  std::string pixels;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      const bool line = x % 64 == 0 || y % 64 == 0;
      pixels += line ? std::string("\xb0\xc4\xb0\xff", 4) : std::string("\xe8\xf0\xe4\xff", 4);
    }
  return velk_core::emargement::png::encode_pixels(256, 256, 6, 4, pixels).value();
}

std::map<std::string, std::string> query_map(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto amp = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, amp - at);
    const auto eq = pair.find('=');
    if (eq != std::string::npos)
      out[velk::web::percent_decode(pair.substr(0, eq), true)] = velk::web::percent_decode(pair.substr(eq + 1), true);
    at = amp + 1;
  }
  return out;
}

asio::awaitable<velk::web::Response> fixed(int status, std::string body) {
  co_return velk::web::json_text(status, std::move(body));
}

struct CarteInBrowser : ::testing::Test {
  velk::fakes::FakeServer tiles;
  std::unique_ptr<velk::testing::ApiHarness> h;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::string base;
  std::string cookie = "velk_session=admin";
  bool drive = true;

  void SetUp() override {
    if (!velk::testing::have_chromium()) GTEST_SKIP() << "chromium is not installed";
    const std::string png = tile_png();
    tiles.route("127.0.0.1", "GET", "*", [png](const velk::fakes::Recorded&) {
      return velk::fakes::Script{200, {{"Content-Type", "image/png"}}, png};
    });
    const std::string tile_origin = "https://127.0.0.1:" + std::to_string(tiles.port());
    h = std::make_unique<velk::testing::ApiHarness>([&](velk::config::Config& c) {
      c.admins = {"900"};
      c.tiles = velk::config::TileServer{tile_origin, ""};
    });
    velk::auth::session::UserSession admin;
    admin.user_id = "900";
    h->sign_in(admin, "admin");
    velk::auth::session::UserSession student;
    student.user_id = "901";
    h->sign_in(student, "student");

    velk::web::Router router;
    const velk::AppState state = *h->state;
    router.route("/carte", "GET", [this, state](velk::web::Request r) -> asio::awaitable<velk::web::Response> {
      r.headers.emplace_back("Cookie", cookie);
      auto rendering = pages::carte_page(state, std::move(r));
      velk::web::Response res = co_await std::move(rendering);
      if (drive) {
        const auto end = res.body.rfind("</body>");
        if (end != std::string::npos) res.body.insert(end, "<script src=\"/driver.js\"></script>\n");
      }
      co_return res;
    });
    router.route("/driver.js", "GET", [](velk::web::Request) -> asio::awaitable<velk::web::Response> {
      velk::web::Response res = velk::web::text(200, std::string(kDriver));
      res.set_header("content-type", "text/javascript");
      co_return res;
    });
    router.route("/api/rooms/map", "GET", [](velk::web::Request) {
      return fixed(200, R"([{"id":"101","code":"KE-<b>101</b>","lat":50.0001,"lon":3.0001},)"
                        R"({"id":"102","code":"KE-102","lat":49.9999,"lon":2.9998}])");
    });
    router.route("/api/rooms/list", "GET", [](velk::web::Request) {
      return fixed(200, R"([{"id":"101","code":"KE-<b>101</b>"},{"id":"102","code":"KE-102"},)"
                        R"({"id":"103","code":"KE-<i>103</i>"}])");
    });
    router.route("/api/user/campus", "GET", [](velk::web::Request) { return fixed(200, R"({"campus":"sud"})"); });
    router.route("/api/rooms/schedule", "GET", [s = seen](velk::web::Request r) {
      std::lock_guard lock(s->mutex);
      s->schedule_queries.push_back(r.query);
      return fixed(200, R"([{"start":"10:15:00","title":"Réseaux <script>x</script>"},)"
                        R"({"start":"08:00:00","title":"Maths"},{"start":"08:00:00","title":"Maths"},)"
                        R"({"title":"Sans heure"}])");
    });
    router.route("/api/rooms/free", "GET", [s = seen](velk::web::Request) {
      std::lock_guard lock(s->mutex);
      ++s->free_calls;
      if (s->free_calls == 1) return fixed(200, R"({"free":[{"id":"102","code":"KE-102","placed":true}],"total":4,"pending":3})");
      return fixed(200, R"({"free":[{"id":"102","code":"KE-102","placed":true},)"
                        R"({"id":"104","code":"KE-<u>104</u>","placed":false}],"total":4,"pending":0})");
    });
    router.route("/api/admin/rooms/map", "POST", [s = seen](velk::web::Request r) {
      std::lock_guard lock(s->mutex);
      s->placements.push_back(r.body);
      return fixed(200, "{}");
    });
    router.route("/report", "GET", [s = seen](velk::web::Request r) -> asio::awaitable<velk::web::Response> {
      std::lock_guard lock(s->mutex);
      s->report = r.query;
      co_return velk::web::status_only(204);
    });
    router.route("/sw.js", "GET", &velk::service_worker::serve);
    router.mount("/static/", velk::static_files::serve_files(velk::static_files::embedded(), "/static/"));
    velk::csp::Origins origins;
    origins.tiles = tile_origin;
    auto app = velk::router::wrap(std::move(router), {velk::csp::nonce_and_csp(origins)});
    auto bound = velk::web::serve(h->io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  std::map<std::string, std::string> open(const std::string& target, velk::testing::BrowserRun& run) {
    auto reported = [&] {
      std::lock_guard lock(seen->mutex);
      return !seen->report.empty();
    };
    run = velk::testing::run_chromium(h->io, base + target, {"--ignore-certificate-errors", "--window-size=1100,760"},
                                      reported, "");
    std::lock_guard lock(seen->mutex);
    return query_map(seen->report);
  }
};

std::string at(const std::map<std::string, std::string>& r, const std::string& key) {
  return r.count(key) ? r.at(key) : "<absent>";
}

TEST_F(CarteInBrowser, DeepLinkPinsPanelsAndPlacementForAnAdministrator) {
  velk::testing::BrowserRun run;
  const auto r = open("/carte?room=101&code=ignored&date=20260105", run);
  ASSERT_TRUE(run.started);
  SCOPED_TRACE("browser log:\n" + run.log);
  EXPECT_EQ(at(r, "pins"), "2");
  EXPECT_EQ(at(r, "selected"), "1");
  // The address's code is shown as given; codes and titles stay text.
  EXPECT_EQ(at(r, "title"), "ignored");
  EXPECT_EQ(at(r, "date"), "Planning — 05/01/2026");
  EXPECT_EQ(at(r, "note"), "");
  EXPECT_EQ(at(r, "events"), "08:00 Maths|10:15 Réseaux <script>x</script>");
  EXPECT_EQ(at(r, "tooltips"), "KE-102|KE-<b>101</b>");
  EXPECT_EQ(at(r, "tooltip_elements"), "0");
  // A deep link skips the centring on the user's campus.
  EXPECT_EQ(at(r, "campus"), "Nord");
  // The search repeated while pending and was tracked once, when complete.
  EXPECT_EQ(at(r, "free_status"), "2 libre(s) / 4");
  EXPECT_EQ(at(r, "free_rooms"), "KE-102sur la carte|KE-<u>104</u>");
  EXPECT_EQ(at(r, "free_pins"), "1");
  EXPECT_THAT(at(r, "tracks"), ::testing::HasSubstr("carte-free-open;"));
  EXPECT_EQ(at(r, "tracks").find("carte-free-search"), at(r, "tracks").rfind("carte-free-search"));
  EXPECT_THAT(at(r, "tracks"), ::testing::HasSubstr("carte-free-search"));
  // Placement.
  EXPECT_EQ(at(r, "admin_shown"), "true");
  EXPECT_EQ(at(r, "known"), "KE-<b>101</b>✓ placée|KE-102✓ placée|KE-<i>103</i>à placer");
  EXPECT_EQ(at(r, "armed_hint"), "Clique sur la carte pour placer KE-<i>103</i>.");
  EXPECT_EQ(at(r, "placed_hint"), "KE-<i>103</i> placée. Choisis-en une autre.");
  EXPECT_EQ(at(r, "pins_after"), "3");
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->free_calls, 2);
  ASSERT_EQ(seen->placements.size(), 1u);
  EXPECT_THAT(seen->placements[0], ::testing::StartsWith(R"({"id":"103","lat":)"));
  EXPECT_THAT(seen->schedule_queries, ::testing::ElementsAre("id=101&date=20260105"));
  EXPECT_FALSE(tiles.requests().empty());
  EXPECT_THAT(velk::testing::console_lines(run.log), ::testing::IsEmpty());
}

TEST_F(CarteInBrowser, AStudentWithoutPinGetsTodayAndNoPlacement) {
  cookie = "velk_session=student";
  velk::testing::BrowserRun run;
  const auto r = open("/carte?room=555&code=B-12&date=2026", run);
  ASSERT_TRUE(run.started);
  SCOPED_TRACE("browser log:\n" + run.log);
  EXPECT_EQ(at(r, "selected"), "0");
  EXPECT_EQ(at(r, "title"), "B-12");
  EXPECT_EQ(at(r, "note"), "Salle non encore placée sur la carte.");
  EXPECT_EQ(at(r, "admin_shown"), "false");
  EXPECT_EQ(at(r, "known"), "");
  std::lock_guard lock(seen->mutex);
  EXPECT_TRUE(seen->placements.empty());
  ASSERT_EQ(seen->schedule_queries.size(), 1u);
  EXPECT_THAT(seen->schedule_queries[0], ::testing::MatchesRegex("id=555&date=20[0-9]{6}"));
  EXPECT_THAT(velk::testing::console_lines(run.log), ::testing::IsEmpty());
}

TEST_F(CarteInBrowser, Screenshot) {
  velk::testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto shot = dir.path() / "carte.png";
  const auto run = velk::testing::run_chromium(
      h->io, base + "/carte?room=101&code=KE-101&date=20260105",
      {"--ignore-certificate-errors", "--hide-scrollbars", "--window-size=1100,760", "--screenshot=" + shot.string()},
      [] { return false; });
  ASSERT_TRUE(run.started);
  ASSERT_TRUE(std::filesystem::exists(shot)) << run.log;
  EXPECT_GT(std::filesystem::file_size(shot), 10000u);
  if (const char* keep = std::getenv("VELK_SCREENSHOTS")) {
    std::filesystem::copy_file(shot, std::filesystem::path(keep) / "carte.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace
