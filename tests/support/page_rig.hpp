// A page test's rig: a server on 127.0.0.1 running on its own thread while
// headless Chromium opens its pages signed in (cookies set, page requests
// kept away from the service worker, which would answer them out of the
// test's sight), the page's requests to chosen addresses answered from
// fixtures (or held, or failed), and the checks every page test ends on: no
// console error, uncaught exception or content-security violation, and a
// screenshot to look at.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "src/context/app_state.hpp"
#include "src/app/router.hpp"
#include "src/routes/service_worker.hpp"
#include "src/routes/static_files.hpp"
#include "src/session/session.hpp"
#include "src/support/runtime.hpp"
#include "src/middleware/csp.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/fixture_answers.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace velk::testing {

inline bool have_browser() { return std::filesystem::exists(kChromium); }

// Skips the test without Chromium; with it, the page must open.
#define OPEN_OR_SKIP(...)                                                                \
  if (!::velk::testing::have_browser()) GTEST_SKIP() << "chromium is not installed"; \
  ASSERT_TRUE(__VA_ARGS__)

// The analytics service as `analytics.js` finds it: every event it hands
// over is kept in `window.velkTracked`.
inline constexpr std::string_view kTrackRecorder =
    "window.velkTracked = [];"
    "window.umami = {track: function (name, data) { window.velkTracked.push({name: name, data: data || null}); },"
    "                identify: function () {}};";

class PageRig {
 public:
  using json = nlohmann::json;
  // Asked before the fixtures; none: the fixtures answer.
  using Responder = std::function<std::optional<Answer>(const PausedRequest&)>;

  boost::asio::io_context io;
  std::string base;
  std::unique_ptr<Browser> browser;
  FixtureAnswers fixtures;
  // Fixture answers by "path?query" or path; what is not there gets 404.
  std::map<std::string, Answer>& answers = fixtures.answers;
  std::vector<PausedRequest>& seen = fixtures.seen;  // the intercepted requests, in order
  Responder responder;
  // Given to the browser's environment at `start` (a font set, say).
  std::vector<std::pair<std::string, std::string>> browser_env;
  // The browser's own folder (profile, log), for what a test gives it.
  const std::filesystem::path& folder() const { return dir_.path(); }

  PageRig() = default;
  PageRig(const PageRig&) = delete;
  PageRig& operator=(const PageRig&) = delete;
  ~PageRig() { stop(); }

  // Ends the browser, then the loop; a test calls it before what the
  // server's handlers use goes.
  void stop() {
    browser.reset();
    guard_.reset();
    io.stop();
    server_.reset();
  }

  // Serves `app`; its port (0 and a failure when it cannot bind).
  std::uint16_t serve(std::shared_ptr<const web::App> app) {
    auto bound = web::serve(io, "127.0.0.1", 0, std::move(app));
    EXPECT_TRUE(bound);
    if (!bound) return 0;
    base = "http://127.0.0.1:" + std::to_string(bound->port);
    return bound->port;
  }

  // Serves the given pages as the program does: with its service worker,
  // its static files and its content-security policy.
  void serve_pages(std::vector<std::pair<std::string, web::Handler>> pages, middleware::csp::Origins origins = {}) {
    web::Router router;
    for (auto& [path, handler] : pages) router.route(path, "GET", std::move(handler));
    router.route("/sw.js", "GET", &routes::service_worker::serve);
    router.mount("/static/", routes::static_files::serve_files(routes::static_files::embedded(), "/static/"));
    serve(app::router::wrap(std::move(router), {middleware::csp::nonce_and_csp(origins)}));
  }

  // Stores the session under `sid`, whose cookie the browser will carry;
  // call before `start`, while the loop is not running yet.
  void sign_in(context::AppState& state, const std::string& sid, const session::UserSession& session) {
    fakes::run(io, state.sessions.set(sid, session));
    cookie("velk_session", sid);
  }
  void cookie(std::string name, std::string value) { cookies_.emplace_back(std::move(name), std::move(value)); }

  // Starts the loop, then the browser with the viewport, the cookies and
  // the scripts run before every page's own. False without Chromium.
  bool start(int width = 1280, int height = 1000, const std::vector<std::string>& init_scripts = {}) {
    guard_.emplace(boost::asio::make_work_guard(io));
    io.restart();
    server_.emplace(io, kRuntimeThreads);
    browser = Browser::launch(dir_.path(), {}, browser_env);
    if (!browser) return false;
    browser->call("Network.enable");
    browser->call("Network.setBypassServiceWorker", json{{"bypass", true}});
    for (const auto& [name, value] : cookies_) {
      browser->call("Network.setCookie", json{{"name", name}, {"value", value}, {"url", base + "/"}});
    }
    browser->set_viewport(width, height);
    for (const auto& s : init_scripts) browser->add_init_script(s);
    return true;
  }

  // Requests matching the patterns (a pattern starting with "/" is under
  // the server's address) get the responder's or the fixtures' answers.
  void answer_from_fixtures(std::vector<std::string> patterns) {
    for (auto& pattern : patterns) {
      if (pattern.starts_with("/")) pattern = base + pattern;
    }
    browser->intercept(patterns, [this](const PausedRequest& r) { answer(r); });
  }

  void navigate(const std::string& path) { browser->navigate(base + path); }

  // Signs the session in, starts and opens `path` with the requests to
  // `intercepted` answered from fixtures. False without Chromium.
  bool open(context::AppState& state, const std::string& sid, const session::UserSession& session,
            const std::string& path, std::vector<std::string> intercepted, int width = 1280, int height = 1000,
            const std::vector<std::string>& init_scripts = {}) {
    sign_in(state, sid, session);
    if (!start(width, height, init_scripts)) return false;
    if (!intercepted.empty()) answer_from_fixtures(std::move(intercepted));
    navigate(path);
    return true;
  }

  // The answer to `key` ("path?query", which wins, or the path).
  void answer_with(const std::string& key, Answer a) { answers.insert_or_assign(key, std::move(a)); }
  // The next request to `key` waits for `release`.
  void hold(const std::string& key) { fixtures.hold.insert(key); }
  void release(const std::string& key, std::optional<Answer> with = std::nullopt) {
    fixtures.release(*browser, key, std::move(with));
  }
  // Handles the browser's messages until a request to `key` is held.
  bool wait_held(const std::string& key, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return fixtures.wait_held(*browser, key, timeout);
  }
  // Handles the browser's messages until `count` requests went to `path`.
  bool wait_asked(const std::string& path, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (queries(path).size() < count && std::chrono::steady_clock::now() < end) {
      browser->pump(std::chrono::milliseconds(20));
    }
    return queries(path).size() >= count;
  }
  // The requests to `path`, in order.
  std::vector<PausedRequest> asked(const std::string& path) const {
    std::vector<PausedRequest> out;
    for (const auto& r : seen) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Their queries, in order.
  std::vector<std::string> queries(const std::string& path) const { return fixtures.asked(path); }

  json eval(const std::string& expression) { return browser->eval(expression); }
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return browser->wait_for(expression, timeout);
  }
  // The text of the first element `selector` finds; "<none>" without one.
  std::string text(const std::string& selector) {
    const json v = eval("(() => { const n = document.querySelector(" + json(selector).dump() +
                        "); return n ? n.textContent : null; })()");
    return v.is_string() ? v.get<std::string>() : "<none>";
  }
  bool hidden(const std::string& selector) {
    return eval("document.querySelector(" + json(selector).dump() + ").hidden") == json(true);
  }
  void click(const std::string& selector) { eval("document.querySelector(" + json(selector).dump() + ").click()"); }
  // A real key press, as the keyboard gives it to the focused element.
  void key(const std::string& name, int code, bool shift = false) {
    for (const char* type : {"rawKeyDown", "keyUp"}) {
      browser->call("Input.dispatchKeyEvent", json{{"type", type}, {"key", name}, {"code", name},
                                                   {"windowsVirtualKeyCode", code}, {"modifiers", shift ? 8 : 0}});
    }
  }
  // Types `text` at the end of a field as a user would (an input event).
  void type(const std::string& selector, const std::string& text) {
    eval("(() => { const f = document.querySelector(" + json(selector).dump() +
         "); f.focus(); f.setSelectionRange(f.value.length, f.value.length); })()");
    browser->call("Input.insertText", json{{"text", text}});
  }
  // Empties a field and tells the page (an input event).
  void clear(const std::string& selector) {
    eval("(() => { const f = document.querySelector(" + json(selector).dump() +
         "); f.value = ''; f.dispatchEvent(new Event('input', {bubbles: true})); })()");
  }
  // The browser reports itself offline (or online again) to the page.
  void set_offline(bool offline) {
    browser->call("Network.emulateNetworkConditions",
                  json{{"offline", offline}, {"latency", 0}, {"downloadThroughput", -1}, {"uploadThroughput", -1}});
  }
  // The events `kTrackRecorder` kept so far, as [name, data].
  json tracked() { return eval("window.velkTracked.map(e => [e.name, e.data])"); }

  // "velk-<name>.png", kept in the folder VELK_SCREENSHOTS names, else
  // beside the test program, for a person to look at.
  std::filesystem::path screenshot(const std::string& name) {
    const char* keep = std::getenv("VELK_SCREENSHOTS");
    const auto file = (keep ? std::filesystem::path(keep) : std::filesystem::path(VELK_TEST_OUTPUT_DIR)) /
                      ("velk-" + name + ".png");
    browser->screenshot(file);
    return file;
  }
  // No console error, uncaught exception or policy violation so far: one
  // round trip to the page first, so that whatever it reported before is in.
  void expect_no_problems() {
    ASSERT_TRUE(browser);
    browser->eval("true");
    EXPECT_THAT(browser->problems(), ::testing::IsEmpty());
  }

 private:
  void answer(const PausedRequest& r) {
    if (responder) {
      if (auto given = responder(r)) {
        seen.push_back(r);
        if (given->status < 0) browser->fail(r.id);
        else browser->fulfil(r.id, *given);
        return;
      }
    }
    fixtures.answer(*browser, r);
  }

  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::optional<support::runtime::Runners> server_;
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> cookies_;
};

// A signed-in student on pages of the program in the browser: the test
// names the pages (`page`), the rig serves them with the program's static
// files and policy, answers their JSON routes from fixtures, and keeps what
// the page tracks (`tracked`).
class PageInBrowser : public ::testing::Test, public PageRig {
 protected:
  void SetUp() override {
    const auto env = [](std::string_view) { return std::optional<std::string>(); };
    state_.emplace(context::AppState::new_local(context::config::Config::from_env(env), io, env));
  }
  void TearDown() override { stop(); }

  // The page's route; call before `open`.
  void page(const std::string& path, web::Handler handler) { pages_.emplace_back(path, std::move(handler)); }

  static session::UserSession student() {
    session::UserSession s;
    s.user_id = "42";
    s.group_id = "g1";
    s.username = "jdoe";
    return s;
  }

  // Serves the pages and opens `address` (a path with its query) signed in,
  // the requests under /api/ answered from fixtures. False without Chromium.
  bool open(const std::string& address, int width = 1280, int height = 1000,
            const std::vector<std::string>& init_scripts = {}) {
    serve_pages(std::move(pages_));
    if (base.empty()) return false;
    std::vector<std::string> scripts{std::string(kTrackRecorder)};
    scripts.insert(scripts.end(), init_scripts.begin(), init_scripts.end());
    return PageRig::open(*state_, "sid", student(), address, {"/api/*"}, width, height, scripts);
  }

  std::optional<context::AppState> state_;

 private:
  std::vector<std::pair<std::string, web::Handler>> pages_;
};

}  // namespace velk::testing
