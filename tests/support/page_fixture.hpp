// A signed-in page in a real headless browser: the real page handler, the
// static files and the content-security policy of the program, a stored
// session, and the page's JSON routes answered from fixtures (or held, or
// failed) by the test. What the page reports through `velkTrack` reaches a
// stand-in analytics service and can be read back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "src/app/app_state.hpp"
#include "src/app/router.hpp"
#include "src/app/service_worker.hpp"
#include "src/app/static_files.hpp"
#include "src/middleware/csp.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/fixture_answers.hpp"
#include "tests/support/temp_dir.hpp"

namespace velk::testing {

// The analytics service as `analytics.js` finds it: every event it hands
// over is kept in `window.velkTracked`.
inline constexpr std::string_view kTrackRecorder =
    "window.velkTracked = [];"
    "window.umami = {track: function (name, data) { window.velkTracked.push({name: name, data: data || null}); },"
    "                identify: function () {}};";

class PageInBrowser : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    const auto env = [](std::string_view) { return std::optional<std::string>(); };
    state_.emplace(AppState::new_local(config::Config::from_env(env), io_, env));
  }

  void TearDown() override {
    browser_.reset();
    guard_.reset();
    io_.stop();
    if (server_.joinable()) server_.join();
  }

  // The page's route; call before `open`.
  void page(const std::string& path, web::Handler handler) { pages_.emplace_back(path, std::move(handler)); }

  static auth::session::UserSession student() {
    auth::session::UserSession s;
    s.user_id = "42";
    s.group_id = "g1";
    s.username = "jdoe";
    return s;
  }

  // Stores the session, starts the server and the browser and opens
  // `address` (a path with its query). False without Chromium.
  bool open(const std::string& address, int width = 1280, int height = 1000,
            const std::vector<std::string>& init_scripts = {}) {
    web::Router router;
    for (auto& [path, handler] : pages_) router.route(path, "GET", handler);
    router.route("/sw.js", "GET", &service_worker::serve);
    router.mount("/static/", static_files::serve_files(static_files::embedded(), "/static/"));
    auto app = router::wrap(std::move(router), {csp::nonce_and_csp({})});
    auto bound = web::serve(io_, "127.0.0.1", 0, app);
    EXPECT_TRUE(bound);
    if (!bound) return false;
    base_ = "http://127.0.0.1:" + std::to_string(bound->port);
    fakes::run(io_, state_->sessions.set("sid", student()));
    guard_.emplace(boost::asio::make_work_guard(io_));
    io_.restart();
    server_ = std::thread([this] { io_.run(); });
    browser_ = Browser::launch(dir_);
    if (!browser_) return false;
    // Page requests never go through a service worker, which would answer
    // them out of the page's sight.
    browser_->call("Network.enable");
    browser_->call("Network.setBypassServiceWorker", json{{"bypass", true}});
    browser_->call("Network.setCookie", json{{"name", "velk_session"}, {"value", "sid"}, {"url", base_ + "/"}});
    browser_->set_viewport(width, height);
    browser_->add_init_script(std::string(kTrackRecorder));
    for (const auto& s : init_scripts) browser_->add_init_script(s);
    browser_->intercept({base_ + "/api/*"}, [this](const PausedRequest& r) { fixtures_.answer(*browser_, r); });
    browser_->navigate(base_ + address);
    return true;
  }

  // The answer to `path` (or to "path?query", which wins).
  void answer_with(const std::string& key, Answer a) { fixtures_.answers.insert_or_assign(key, std::move(a)); }
  // The next request to `key` waits for `release`.
  void hold(const std::string& key) { fixtures_.hold.insert(key); }
  void release(const std::string& key, std::optional<Answer> with = std::nullopt) {
    fixtures_.release(*browser_, key, std::move(with));
  }

  // Handles the browser's messages until a request to `key` is held.
  bool wait_held(const std::string& key, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!fixtures_.held.count(key) && std::chrono::steady_clock::now() < end) browser_->pump(std::chrono::milliseconds(20));
    return fixtures_.held.count(key) > 0;
  }

  // Handles the browser's messages until `count` requests went to `path`.
  bool wait_asked(const std::string& path, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (asked(path).size() < count && std::chrono::steady_clock::now() < end) {
      browser_->pump(std::chrono::milliseconds(20));
    }
    return asked(path).size() >= count;
  }

  // The queries of the requests to `path`, in order.
  std::vector<std::string> asked(const std::string& path) const { return fixtures_.asked(path); }

  json eval(const std::string& expression) { return browser_->eval(expression); }
  std::string text(const std::string& selector) {
    const json v = eval("(() => { const n = document.querySelector(" + json(selector).dump() +
                        "); return n ? n.textContent : null; })()");
    return v.is_string() ? v.get<std::string>() : "<none>";
  }
  bool hidden(const std::string& selector) {
    return eval("document.querySelector(" + json(selector).dump() + ").hidden") == json(true);
  }
  void click(const std::string& selector) { eval("document.querySelector(" + json(selector).dump() + ").click()"); }
  // Types `text` at the end of a field as a user would (an input event).
  void type(const std::string& selector, const std::string& text) {
    eval("(() => { const f = document.querySelector(" + json(selector).dump() +
         "); f.focus(); f.setSelectionRange(f.value.length, f.value.length); })()");
    browser_->call("Input.insertText", json{{"text", text}});
  }
  // Empties a field and tells the page (an input event).
  void clear(const std::string& selector) {
    eval("(() => { const f = document.querySelector(" + json(selector).dump() +
         "); f.value = ''; f.dispatchEvent(new Event('input', {bubbles: true})); })()");
  }
  // The browser reports itself offline (or online again) to the page.
  void set_offline(bool offline) {
    browser_->call("Network.emulateNetworkConditions",
                   json{{"offline", offline}, {"latency", 0}, {"downloadThroughput", -1}, {"uploadThroughput", -1}});
  }
  // The events the page tracked so far, as [name, data].
  json tracked() { return eval("window.velkTracked.map(e => [e.name, e.data])"); }

  void shot(const std::string& name) {
    browser_->screenshot(std::filesystem::temp_directory_path() / ("velk-" + name + ".png"));
  }
  void expect_no_problems() {
    ASSERT_TRUE(browser_);
    browser_->pump(std::chrono::milliseconds(100));
    EXPECT_THAT(browser_->problems(), ::testing::IsEmpty());
  }

  boost::asio::io_context io_;
  std::optional<AppState> state_;
  std::unique_ptr<Browser> browser_;
  std::string base_;

 private:
  std::vector<std::pair<std::string, web::Handler>> pages_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread server_;
  TempDir dir_holder_;
  std::filesystem::path dir_ = dir_holder_.path();
  FixtureAnswers fixtures_;
};

}  // namespace velk::testing
