// What a page test around one server needs: the server's event loop on a
// thread of its own while the browser runs, and a browser that opens the
// pages signed in (cookies set, page requests kept away from the service
// worker), with the checks every page test ends on.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/browser.hpp"
#include "tests/support/temp_dir.hpp"

namespace velk::testing {

class PageRun {
 public:
  boost::asio::io_context io;

  PageRun() = default;
  PageRun(const PageRun&) = delete;
  PageRun& operator=(const PageRun&) = delete;
  ~PageRun() { stop(); }

  // Ends the browser, then the loop; a test calls it before what the
  // server's handlers use goes.
  void stop() {
    browser_.reset();
    guard_.reset();
    io.stop();
    if (server_.joinable()) server_.join();
  }

  // Starts the loop, then the browser with the viewport and the cookies
  // (name, value) for `base`. False when Chromium is not installed.
  bool start(const std::string& base, const std::vector<std::pair<std::string, std::string>>& cookies,
             int width = 1100, int height = 900) {
    guard_.emplace(boost::asio::make_work_guard(io));
    io.restart();
    server_ = std::thread([this] { io.run(); });
    browser_ = Browser::launch(dir_.path());
    if (!browser_) return false;
    browser_->call("Network.enable");
    browser_->call("Network.setBypassServiceWorker", nlohmann::json{{"bypass", true}});
    browser_->set_viewport(width, height);
    for (const auto& [name, value] : cookies) {
      browser_->call("Network.setCookie", nlohmann::json{{"name", name}, {"value", value}, {"url", base + "/"}});
    }
    return true;
  }

  Browser& browser() { return *browser_; }
  nlohmann::json eval(const std::string& expression) { return browser_->eval(expression); }

  // No console error, uncaught exception or policy violation so far.
  void expect_no_problems() {
    browser_->pump(std::chrono::milliseconds(100));
    EXPECT_THAT(browser_->problems(), ::testing::IsEmpty());
  }

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread server_;
  TempDir dir_;
  std::unique_ptr<Browser> browser_;
};

}  // namespace velk::testing
