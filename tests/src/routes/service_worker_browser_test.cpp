// The service worker at work in headless Chromium, on a page of the shell
// that registers it: style sheets and scripts from its cache and refreshed
// behind the page, API answers from the network and from the cache when
// offline, web-push messages shown, a click on one bringing the portal up,
// and nothing of the student's left in the cache after logout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "tests/support/page_rig.hpp"
#include "tests/support/shell_page.hpp"

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velk::testing::Browser;

// What the server was asked, path by path.
struct Counts {
  std::mutex mutex;
  std::map<std::string, int> asked;
  int next(const std::string& path) {
    std::lock_guard lock(mutex);
    return ++asked[path];
  }
  int of(const std::string& path) {
    std::lock_guard lock(mutex);
    return asked[path];
  }
};

asio::awaitable<velk::web::Response> signed_out(velk::web::Request) {
  co_return velk::web::html("<!doctype html><html lang=\"fr\"><body><p>Connexion</p></body></html>");
}

// The worker's own script run in a window, the browser's window clients
// played by `swHarness`: DevTools cannot click a notification, and a
// made-up event may neither keep the worker waiting nor open a window.
asio::awaitable<velk::web::Response> click_harness(velk::web::Request request) {
  const std::string nonce = request.nonce.value_or("");
  std::string out = "<!doctype html><html><head><script nonce=\"" + nonce + "\">";
  out += R"js(
window.swHarness = {listeners: {}, windows: [], log: []};
self = {
  location: window.location,
  addEventListener: function (type, f) { swHarness.listeners[type] = f; },
  skipWaiting: function () {},
  registration: {},
  clients: {
    matchAll: function (options) {
      swHarness.log.push('matchAll ' + JSON.stringify(options));
      return Promise.resolve(swHarness.windows);
    },
    openWindow: function (url) { swHarness.log.push('open ' + url); return Promise.resolve(null); }
  }
};
// A window client at `url`; `focus` false: one that cannot take focus.
swHarness.client = function (url, focus, navigate) {
  var c = {url: url};
  if (focus) c.focus = function () { swHarness.log.push('focus ' + url); return Promise.resolve(c); };
  if (navigate) c.navigate = function (to) { swHarness.log.push('navigate ' + url + ' ' + to); return Promise.reject(new Error('refused')); };
  return c;
};
// Clicks a notification carrying `data`; what the worker did, in order.
swHarness.click = function (data, windows) {
  swHarness.windows = windows;
  swHarness.log = [];
  var waited = [];
  swHarness.listeners.notificationclick({
    notification: {data: data, close: function () { swHarness.log.push('close'); }},
    waitUntil: function (p) { waited.push(p); }
  });
  return Promise.all(waited).then(function () { return swHarness.log; });
};
)js";
  out += "</script><script src=\"/sw.js\" nonce=\"" + nonce + "\"></script></head><body></body></html>";
  co_return velk::web::html(std::move(out));
}

// A JSON answer counting the server's calls; `status` chosen by path.
asio::awaitable<velk::web::Response> api_answer(std::shared_ptr<Counts> counts, int status,
                                                velk::web::Request request) {
  const int n = counts->next(request.path);
  velk::web::Response res = velk::web::status_only(status);
  res.set_header("content-type", "application/json");
  res.set_header("cache-control", "private, no-store");
  res.body = json{{"n", n}, {"query", request.query}}.dump();
  co_return res;
}

// The style sheet, one version more at each request.
asio::awaitable<velk::web::Response> versioned_style(std::shared_ptr<Counts> counts, velk::web::Request request) {
  velk::web::Response res = velk::web::status_only(200);
  res.set_header("content-type", "text/css");
  res.body = "/* v" + std::to_string(counts->next(request.path)) + " */";
  co_return res;
}

class WorkerInBrowser : public ::testing::Test, public velk::testing::PageRig {
 protected:
  void SetUp() override {
    if (!velk::testing::have_browser()) GTEST_SKIP() << "chromium is not installed";
    const auto env = [](std::string_view) { return std::optional<std::string>(); };
    state_.emplace(velk::context::AppState::new_local(velk::context::config::Config::from_env(env), io, env));
    velk::web::Router router;
    router.route("/page", "GET", &velk::testing::shell_page);
    router.route("/", "GET", &signed_out);
    router.route("/click-harness", "GET", &click_harness);
    router.route("/auth/logout", "GET", velk::app::router::bound_row(velk::app::build_services(*state_), "GET", "/auth/logout"));
    for (const auto& [path, status] : std::map<std::string, int>{
             {"/api/grades", 200}, {"/api/profile", 200}, {"/api/broken", 500}, {"/api/lost", 401}}) {
      router.route(path, "GET", [c = counts_, status](velk::web::Request r) { return api_answer(c, status, std::move(r)); });
    }
    // The school behind the server, reachable or not as the test sets it.
    router.route("/api/events", "GET", [c = counts_, school = school_](velk::web::Request r) {
      return api_answer(c, school->load(), std::move(r));
    });
    router.route("/static/style.css", "GET",
                 [c = counts_](velk::web::Request r) { return versioned_style(c, std::move(r)); });
    router.route("/sw.js", "GET", &velk::routes::service_worker::serve);
    router.mount("/static/", velk::routes::static_files::serve_files(velk::routes::static_files::embedded(), "/static/"));
    serve(velk::app::router::wrap(std::move(router), {velk::middleware::csp::nonce_and_csp({})}));
    ASSERT_FALSE(base.empty());
    ASSERT_TRUE(start(1280, 900));
    // The page's requests go through the worker, as in the program.
    browser->call("Network.setBypassServiceWorker", json{{"bypass", false}});
  }
  void TearDown() override { stop(); }

  // Opens the page and waits until the worker controls it.
  void open_controlled() {
    navigate("/page");
    ASSERT_TRUE(wait_for("navigator.serviceWorker.controller !== null", 30s));
    worker_ = browser->attach_service_worker();
    ASSERT_FALSE(worker_.empty());
    browser->call_in(worker_, "Network.enable");
  }
  // The worker's own network (the page's stays as it is).
  void worker_offline(bool offline) {
    browser->call_in(worker_, "Network.emulateNetworkConditions",
                     json{{"offline", offline}, {"latency", 0}, {"downloadThroughput", -1}, {"uploadThroughput", -1}});
  }
  // A fetch from the page: [status, body], or "failed".
  json page_fetch(const std::string& address) {
    return eval("fetch(" + json(address).dump() +
                ", {credentials: 'same-origin'}).then(r => r.text().then(t => [r.status, t]), () => 'failed')");
  }
  // The paths (with their queries) stored in the worker's cache, sorted.
  json cached() {
    return eval("caches.open('velk-v69').then(c => c.keys()).then(ks => ks.map(k => { const u = new URL(k.url);"
                " return u.pathname + u.search; }).sort())");
  }
  json cached_body(const std::string& path) {
    return eval("caches.open('velk-v69').then(c => c.match(" + json(path).dump() +
                ")).then(r => r ? r.text() : null)");
  }

  std::optional<velk::context::AppState> state_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  std::shared_ptr<std::atomic<int>> school_ = std::make_shared<std::atomic<int>>(200);
  std::string worker_;
};

TEST_F(WorkerInBrowser, StaticFilesComeFromTheCacheAndAreRefreshedBehindThePage) {
  open_controlled();
  // The pre-cache holds one version of the style sheet.
  const json stored = cached_body("/static/style.css");
  ASSERT_TRUE(stored.is_string());
  const int asked_before = counts_->of("/static/style.css");

  // The page gets the stored copy at once; the network's newer one
  // replaces it for the next time.
  EXPECT_EQ(page_fetch("/static/style.css"), json({200, stored}));
  const std::string newer = "/* v" + std::to_string(asked_before + 1) + " */";
  ASSERT_TRUE(wait_for("caches.open('velk-v69').then(c => c.match('/static/style.css')).then(r => r.text())"
                       ".then(t => t === " + json(newer).dump() + ")"));
  EXPECT_EQ(page_fetch("/static/style.css"), json({200, newer}));

  // A file seen once is kept; offline it still comes, and one never
  // fetched (nor in the browser's own cache) fails.
  EXPECT_EQ(page_fetch("/static/csrf.js")[0], 200);
  ASSERT_TRUE(wait_for("caches.open('velk-v69').then(c => c.match('/static/csrf.js')).then(r => !!r)"));
  worker_offline(true);
  EXPECT_EQ(page_fetch("/static/csrf.js")[0], 200);
  EXPECT_EQ(page_fetch("/static/leaflet.css"), "failed");
  worker_offline(false);
  expect_no_problems();
}

TEST_F(WorkerInBrowser, ApiAnswersComeFromTheNetworkThenFromTheCacheOfflineElseOffline) {
  open_controlled();
  // Network first: every call reaches the server while it answers.
  EXPECT_EQ(page_fetch("/api/grades?year=2"), json({200, R"({"n":1,"query":"year=2"})"}));
  EXPECT_EQ(page_fetch("/api/grades?year=2"), json({200, R"({"n":2,"query":"year=2"})"}));
  // A failure reaches the page and stores nothing.
  EXPECT_EQ(page_fetch("/api/broken"), json({500, R"({"n":1,"query":""})"}));
  ASSERT_TRUE(wait_for("caches.open('velk-v69').then(c => c.match('/api/grades?year=2')).then(r => !!r)"));

  worker_offline(true);
  // The last answer stored for the same address and query; nothing stored
  // for the others.
  EXPECT_EQ(page_fetch("/api/grades?year=2"), json({200, R"({"n":2,"query":"year=2"})"}));
  EXPECT_EQ(page_fetch("/api/grades?year=3"), json({503, "Offline"}));
  EXPECT_EQ(page_fetch("/api/broken"), json({503, "Offline"}));
  EXPECT_EQ(counts_->of("/api/grades"), 2);
  // A write is left to the page's own network, which still reaches the
  // server.
  EXPECT_EQ(eval("fetch('/api/grades', {method: 'POST'}).then(r => r.status, () => 'failed')"), 405);
  worker_offline(false);
  expect_no_problems();
}

// Over loopback the network never fails: the server saying that VAZU
// cannot be reached (502, 503, 504) is the program's offline. The page then
// gets the stored copy, marked with the time it was read; any other answer,
// and one for an address never stored, is the network's.
TEST_F(WorkerInBrowser, AServerThatCannotReachTheSchoolGivesWayToTheStoredCopy) {
  open_controlled();
  const auto fetch_read = [&](const std::string& address) {
    return eval("fetch(" + json(address).dump() + ").then(r => r.text().then(t => [r.status, t, "
                "r.headers.get('X-Velk-Read-At')]))");
  };
  const double before = eval("Date.now()").get<double>();
  EXPECT_EQ(page_fetch("/api/events?week=11"), json({200, R"({"n":1,"query":"week=11"})"}));
  ASSERT_TRUE(wait_for("caches.open('velk-v69').then(c => c.match('/api/events?week=11')).then(r => !!r)"));
  const double after = eval("Date.now()").get<double>();

  for (const int status : {502, 503, 504}) {
    SCOPED_TRACE(status);
    school_->store(status);
    const json got = fetch_read("/api/events?week=11");
    ASSERT_TRUE(got.is_array() && got.size() == 3) << got.dump();
    EXPECT_EQ(got[0], 200);
    EXPECT_EQ(got[1], R"({"n":1,"query":"week=11"})");
    ASSERT_TRUE(got[2].is_string()) << got.dump();
    const double read = eval("Date.parse(" + got[2].dump() + ")").get<double>();
    EXPECT_GE(read, before - 1000);
    EXPECT_LE(read, after + 1000);
    // Never stored: the server's own answer.
    EXPECT_EQ(fetch_read("/api/events?week=12")[0], status);
  }
  // Network first all along: the server was asked each time.
  EXPECT_EQ(counts_->of("/api/events"), 7);
  // A fault of the server's own is not the school's absence.
  school_->store(500);
  EXPECT_EQ(fetch_read("/api/events?week=11")[0], 500);
  // Back, the school's fresh answer, read now, replaces the copy.
  school_->store(200);
  EXPECT_EQ(fetch_read("/api/events?week=11"), json({200, R"({"n":9,"query":"week=11"})", nullptr}));
  ASSERT_TRUE(wait_for("caches.open('velk-v69').then(c => c.match('/api/events?week=11')).then(r => r.text())"
                       ".then(t => t.includes('\"n\":9'))"));
  expect_no_problems();
}

TEST_F(WorkerInBrowser, PushMessagesAreShownWhateverTheirData) {
  browser->call_in("", "Browser.grantPermissions",
                   json{{"origin", base}, {"permissions", json::array({"notifications"})}});
  browser->keep_events("ServiceWorker.workerRegistrationUpdated");
  browser->call("ServiceWorker.enable");
  open_controlled();
  std::string registration;
  for (int i = 0; i < 10 && registration.empty(); ++i) {
    const json update = browser->wait_event("ServiceWorker.workerRegistrationUpdated");
    for (const auto& r : update.value("registrations", json::array())) {
      if (!r.value("isDeleted", false)) registration = r.value("registrationId", "");
    }
  }
  ASSERT_FALSE(registration.empty());
  const auto push = [&](const std::string& data) {
    browser->call("ServiceWorker.deliverPushMessage",
                  json{{"origin", base}, {"registrationId", registration}, {"data", data}});
  };
  const std::string shown =
      "navigator.serviceWorker.ready.then(r => r.getNotifications()).then(ns => ns.map(n => "
      "[n.title, n.body, n.data && n.data.url, new URL(n.icon).pathname, new URL(n.badge).pathname]))";
  const std::string close_all =
      "navigator.serviceWorker.ready.then(r => r.getNotifications()).then(ns => { ns.forEach(n => n.close()); "
      "return true; })";
  // DevTools now and then drops a push delivered to a worker it is just
  // starting or stopping: a push that shows nothing is delivered again.
  // Each push is judged alone, on the notifications it left, which are then
  // closed; a second delivery can only repeat the same notification.
  const auto shows = [&](const std::string& data) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      push(data);
      if (wait_for("(" + shown + ").then(l => l.length > 0)", std::chrono::seconds(5))) break;
    }
    const json notes = eval(shown);
    eval(close_all);
    EXPECT_TRUE(wait_for("(" + shown + ").then(l => l.length === 0)"));
    return notes;
  };
  const std::string icon = "/static/icons/icon-192.png";
  const json fallback = json({"VELK", "", "/planning", icon, icon});
  struct Case {
    std::string data;
    json expected;
  };
  const std::vector<Case> cases = {
      {json{{"title", "Nouvelle note"}, {"body", "Analyse : 15,5"}, {"url", "/grades"}}.dump(),
       json({"Nouvelle note", "Analyse : 15,5", "/grades", icon, icon})},
      {"", fallback},
      {"pas du JSON", fallback},
      {json{{"title", ""}, {"body", 7}, {"url", ""}}.dump(), fallback},
  };
  for (const auto& c : cases) {
    const json notes = shows(c.data);
    ASSERT_TRUE(notes.is_array() && !notes.empty()) << "nothing shown for: " << c.data;
    for (const auto& n : notes) EXPECT_EQ(n, c.expected) << c.data;
  }
  expect_no_problems();
}

TEST_F(WorkerInBrowser, AClickedNotificationBringsUpAPortalWindowOrOpensOne) {
  navigate("/click-harness");
  const std::string page = base + "/planning";
  struct Case {
    const char* name;
    std::string data;     // the notification's attached data, as JSON
    std::string windows;  // the window clients, in the browser's order
    json expected;
  };
  const std::string all = R"(matchAll {"type":"window","includeUncontrolled":true})";
  const std::vector<Case> cases = {
      {"the first portal window that can take focus, sent to the target", R"({"url": "/grades"})",
       "[swHarness.client('https://other.test/', true, true), swHarness.client('" + page +
           "', false, true), swHarness.client('" + page + "', true, true), swHarness.client('" + page +
           "', true, true)]",
       json({"close", all, "focus " + page, "navigate " + page + " /grades"})},
      {"no target: the planning", "null", "[swHarness.client('" + page + "', true, true)]",
       json({"close", all, "focus " + page, "navigate " + page + " /planning"})},
      {"a window that cannot navigate is only focused", R"({"url": "/grades"})",
       "[swHarness.client('" + page + "', true, false)]", json({"close", all, "focus " + page})},
      {"no portal window: one is opened", R"({"url": "/grades"})", "[swHarness.client('https://other.test/', true, true)]",
       json({"close", all, "open /grades"})},
      {"nothing open, no target", R"({})", "[]", json({"close", all, "open /planning"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eval("swHarness.click(" + c.data + ", " + c.windows + ")"), c.expected) << c.name;
  }
  expect_no_problems();
}

TEST_F(WorkerInBrowser, LogoutLeavesNothingOfTheStudentInTheCache) {
  open_controlled();
  EXPECT_EQ(page_fetch("/api/grades")[0], 200);
  EXPECT_EQ(page_fetch("/api/profile?fresh=1")[0], 200);
  ASSERT_TRUE(wait_for("caches.open('velk-v69').then(c => c.keys()).then(ks => ks.filter(k =>"
                       " new URL(k.url).pathname.startsWith('/api/')).length === 2)"));

  // The sidebar's link, as the student clicks it.
  eval("document.querySelector('a[href=\"/auth/logout\"]').click()");
  ASSERT_TRUE(wait_for("location.pathname === '/' && document.readyState === 'complete'"));
  ASSERT_TRUE(wait_for("caches.open('velk-v69').then(c => c.keys()).then(ks => ks.every(k =>"
                       " !new URL(k.url).pathname.startsWith('/api/')))"))
      << cached().dump();
  // The portal's own files stay.
  EXPECT_THAT(cached(), ::testing::Contains("/static/style.css"));
  // Offline, the student's answers are gone.
  worker_offline(true);
  EXPECT_EQ(page_fetch("/api/grades"), json({503, "Offline"}));
  EXPECT_EQ(page_fetch("/api/profile?fresh=1"), json({503, "Offline"}));
  worker_offline(false);
  expect_no_problems();
}

}  // namespace
