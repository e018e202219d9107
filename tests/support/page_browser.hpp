// A page test's rig: a server on 127.0.0.1 running on its own thread, a
// stored session whose cookie the headless browser carries, and the page's
// requests to chosen addresses answered from fixtures (every request seen
// is kept for the test to look at).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "src/app/app_state.hpp"
#include "src/auth/session.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/browser.hpp"
#include "tests/support/temp_dir.hpp"

namespace velk::testing {

inline bool have_browser() { return std::filesystem::exists(kChromium); }

class PageBrowser {
 public:
  using Responder = std::function<std::optional<Answer>(const PausedRequest&)>;

  boost::asio::io_context io;
  std::string base;
  std::unique_ptr<Browser> browser;
  std::vector<PausedRequest> seen;  // the intercepted requests, in order
  // Fixture answers by path (or path and query); what is not there gets 404.
  std::map<std::string, Answer> answers;
  // Asked first; none: the fixture answers.
  Responder responder;

  ~PageBrowser() { stop(); }

  void stop() {
    browser.reset();
    guard_.reset();
    io.stop();
    if (server_.joinable()) server_.join();
  }

  // Serves `app`; call before `open`.
  void serve(std::shared_ptr<const web::App> app) {
    auto bound = web::serve(io, "127.0.0.1", 0, std::move(app));
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }

  // Stores the session under `sid`, starts the server's thread and the
  // browser, and opens `path`. False when Chromium is not installed.
  bool open(AppState& state, const std::string& sid, const auth::session::UserSession& session,
            const std::string& path, std::vector<std::string> intercepted, int width = 1280, int height = 1000,
            const std::vector<std::string>& init_scripts = {}) {
    fakes::run(io, state.sessions.set(sid, session));
    guard_.emplace(boost::asio::make_work_guard(io));
    io.restart();
    server_ = std::thread([this] { io.run(); });
    browser = Browser::launch(dir_.path());
    if (!browser) return false;
    browser->call("Network.enable");
    browser->call("Network.setBypassServiceWorker", nlohmann::json{{"bypass", true}});
    browser->call("Network.setCookie", nlohmann::json{{"name", "velk_session"}, {"value", sid}, {"url", base + "/"}});
    browser->set_viewport(width, height);
    for (const auto& s : init_scripts) browser->add_init_script(s);
    for (auto& pattern : intercepted) pattern = base + pattern;
    if (!intercepted.empty()) browser->intercept(intercepted, [this](const PausedRequest& r) { answer(r); });
    browser->navigate(base + path);
    return true;
  }

  std::vector<PausedRequest> asked(const std::string& path) const {
    std::vector<PausedRequest> out;
    for (const auto& r : seen) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  nlohmann::json eval(const std::string& expression) { return browser->eval(expression); }
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return browser->wait_for(expression, timeout);
  }
  std::string text(const std::string& selector) {
    const nlohmann::json v = eval("(document.querySelector(" + nlohmann::json(selector).dump() +
                                  ") || {textContent: '(missing)'}).textContent");
    return v.is_string() ? v.get<std::string>() : "";
  }
  void click(const std::string& selector) {
    eval("document.querySelector(" + nlohmann::json(selector).dump() + ").click()");
  }
  // A real key press, as the keyboard gives it to the focused element.
  void key(const std::string& name, int code, bool shift = false) {
    for (const char* type : {"rawKeyDown", "keyUp"}) {
      browser->call("Input.dispatchKeyEvent", nlohmann::json{{"type", type}, {"key", name}, {"code", name},
                                                             {"windowsVirtualKeyCode", code},
                                                             {"modifiers", shift ? 8 : 0}});
    }
  }
  void expect_no_problems() {
    ASSERT_TRUE(browser);
    browser->pump(std::chrono::milliseconds(100));
    EXPECT_THAT(browser->problems(), ::testing::IsEmpty());
  }
  // Kept when VELK_SCREENSHOTS names a folder, else in the temporary one.
  std::filesystem::path screenshot(const std::string& name) {
    const char* keep = std::getenv("VELK_SCREENSHOTS");
    const auto file = (keep ? std::filesystem::path(keep) : std::filesystem::temp_directory_path()) / name;
    browser->screenshot(file);
    return file;
  }

 private:
  void answer(const PausedRequest& r) {
    seen.push_back(r);
    if (responder) {
      if (auto given = responder(r)) {
        if (given->status < 0) browser->fail(r.id);
        else browser->fulfil(r.id, *given);
        return;
      }
    }
    auto found = answers.find(r.query.empty() ? r.path : r.path + "?" + r.query);
    if (found == answers.end()) found = answers.find(r.path);
    if (found == answers.end()) {
      browser->fulfil(r.id, Answer{404, "Not found", "text/plain"});
    } else if (found->second.status < 0) {
      browser->fail(r.id);
    } else {
      browser->fulfil(r.id, found->second);
    }
  }

  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread server_;
  TempDir dir_;
};

}  // namespace velk::testing
