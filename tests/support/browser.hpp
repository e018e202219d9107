// Headless Chromium driven over the DevTools protocol (on a pipe), for the
// page tests: one browser and one page per object, requests to chosen
// addresses answered by the test, and every console error, uncaught
// exception and content-security violation of the page collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/chromium_flags.hpp"

namespace velk::testing {

// A request the page made to an intercepted address, paused until the test
// answers it.
struct PausedRequest {
  std::string id;
  std::string method;
  std::string url;
  std::string path;   // the url's path, without the query
  std::string query;  // without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A status below 0 stands for a network failure.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  Answer(int status_ = 200, std::string body_ = {}, std::string type = "application/json",
         std::vector<std::pair<std::string, std::string>> extra = {})
      : status(status_), body(std::move(body_)), content_type(std::move(type)), headers(std::move(extra)) {}
};

class Browser {
 public:
  // None when Chromium is not installed; fails the test when it does not
  // start. `extra_args` go to Chromium after its usual ones, `env` (NAME,
  // value) to its environment besides the test's own.
  static std::unique_ptr<Browser> launch(std::filesystem::path work_dir, std::vector<std::string> extra_args = {},
                                         std::vector<std::pair<std::string, std::string>> env = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One DevTools command on the page; its result. A protocol error fails
  // the test and gives null.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object());

  // The DevTools session of the page's running service worker, attached
  // for `call_in`; empty (and a test failure) when none runs in time.
  std::string attach_service_worker(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One command on another session than the page's (none: the browser's).
  nlohmann::json call_in(const std::string& session, const std::string& method,
                         nlohmann::json params = nlohmann::json::object());

  // Keeps every later event named `method` for `wait_event`.
  void keep_events(const std::string& method) { kept_methods_.insert(method); }
  // The parameters of the next kept event named `method` not yet taken;
  // null (and a test failure) when none comes in time.
  nlohmann::json wait_event(const std::string& method, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Requests whose url matches one of the patterns ("*" as wildcard) are
  // handed to `handler`, which answers them through `fulfil`, `fail` or
  // later (a held request).
  void intercept(std::vector<std::string> patterns, std::function<void(const PausedRequest&)> handler);
  void fulfil(const std::string& request_id, const Answer& answer);
  void fail(const std::string& request_id);  // as a network failure
  void pass(const std::string& request_id);  // on to the server, unchanged

  // Scripts run before any page script of every later document.
  std::string add_init_script(const std::string& source);
  void remove_init_script(const std::string& id);

  void navigate(const std::string& url);  // waits for the load event
  void reload();
  // The value of an expression (promises awaited); an exception thrown by
  // it fails the test and gives null.
  nlohmann::json eval(const std::string& expression);
  // Polls the expression (a promise is awaited) until it is true; false
  // after the timeout.
  bool wait_for(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Handles what the browser reports for a while.
  void pump(std::chrono::milliseconds duration);

  void set_viewport(int width, int height);
  void set_timezone(const std::string& zone);
  // The page's processor `rate` times slower (1: full speed), as a
  // student's older laptop or phone runs it.
  void slow_processor(double rate);
  void screenshot(const std::filesystem::path& png);

  // Console errors, uncaught exceptions and policy violations of the page
  // so far. The browser's own network lines ("Failed to load resource")
  // are left out: a refused request is a case the page handles.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  Browser() = default;
  int send(const std::string& method, nlohmann::json params, bool to_page);
  int send_in(const std::string& session, const std::string& method, nlohmann::json params);
  // Sends the evaluation of `expression` in the page, its value returned.
  int send_evaluate(const std::string& expression);
  std::optional<nlohmann::json> read_message(std::chrono::milliseconds timeout);
  void handle(nlohmann::json message);
  void dispatch(const nlohmann::json& event);
  // The answer to command `id`, error or result; none (and a test
  // failure) when none comes in time.
  std::optional<nlohmann::json> wait_message(int id, std::chrono::milliseconds timeout);
  nlohmann::json wait_result(int id, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string buffer_;
  int next_id_ = 1;
  std::string session_;
  std::filesystem::path dir_;
  std::filesystem::path singleton_;  // Chromium's singleton-socket folder, removed at the end
  std::map<int, nlohmann::json> results_;
  std::function<void(const PausedRequest&)> on_request_;
  std::vector<std::string> problems_;
  std::set<std::string> kept_methods_;
  std::vector<std::pair<std::string, nlohmann::json>> kept_events_;
  bool loaded_ = false;
};

// The DevTools body of a fulfilled request.
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

}  // namespace velk::testing
