// The whole hosted server under many concurrent requests of mixed routes, on
// the runtime's pool of threads as under every test: client files (coded
// copies made on first demand by whichever request comes first), the
// service worker, session reads, pings (the cache's counters and locks, the
// session's sliding expiry, the bridge keep-alive against the fake
// intranet) and pages. Under the thread sanitizer this is where the shared
// state of handlers meets itself; here it checks that every answer is whole
// and right.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "src/routes/static_files.hpp"
#include "src/schedule/tasks.hpp"
#include "tests/support/hosted_server.hpp"
#include "tests/support/runtime.hpp"

namespace {

namespace asio = boost::asio;
using velk::schedule::tasks::collect;
using velk::schedule::tasks::start_task;

// Clients at once, and requests each: bounded, a few seconds at most.
constexpr int kClients = 24;
constexpr int kRequestsPerClient = 25;

struct Call {
  std::string method;
  std::string path;
  bool signed_in;
  std::set<int> statuses;  // any of them is right
  std::string_view body;   // when not empty, the decoded body must be exactly this
};

std::string session_of(int client) { return "load-" + std::to_string(client); }

std::string_view embedded(std::string_view name) {
  const auto* file = velk::routes::static_files::find(velk::routes::static_files::embedded(), name);
  return file != nullptr ? file->body : std::string_view();
}

struct MixedLoad : ::testing::Test {
  velk::testing::HostedServer server;
  std::vector<Call> calls;

  void SetUp() override {
    server.start();
    calls = {
        {"GET", "/static/style.css", false, {200}, embedded("style.css")},
        {"GET", "/static/leaflet.js", false, {200}, embedded("leaflet.js")},
        {"GET", "/static/missing.css", false, {404}, {}},
        {"GET", "/sw.js", false, {200}, embedded("sw.js")},
        {"GET", "/api/whoami", true, {200}, {}},
        {"GET", "/api/whoami", false, {401}, {}},
        // Under the quota, then refused; the bridge keep-alive runs once
        // per session and window.
        {"POST", "/api/session/ping", true, {200, 204, 429}, {}},
        {"GET", "/planning", true, {200}, {}},
    };
  }

  // One client: its requests in turn, each on the route after the last;
  // what went wrong, one line each.
  asio::awaitable<std::vector<std::string>> client(int number) {
    std::vector<std::string> wrong;
    const std::string session = session_of(number);
    for (int i = 0; i < kRequestsPerClient; ++i) {
      const Call& call = calls[static_cast<std::size_t>(number + i) % calls.size()];
      velk::http::Request request;
      request.method = call.method;
      request.url = server.base + call.path;
      if (call.signed_in) {
        request.headers.emplace_back("Cookie", "velk_session=" + session);
        request.headers.emplace_back("x-csrf-token", "csrf-" + session);
      }
      // The ping takes no body, and the page sends none.
      if (call.method == "POST") request.body = "";
      auto sending = server.client.send(std::move(request));
      auto answer = co_await std::move(sending);
      const std::string what = call.method + " " + call.path;
      if (!answer) {
        wrong.push_back(what + ": " + answer.error().message);
        continue;
      }
      if (!call.statuses.contains(answer->status)) wrong.push_back(what + ": status " + std::to_string(answer->status));
      if (!call.body.empty() && answer->body != call.body) wrong.push_back(what + ": body not the file's");
      if (!answer->header("x-content-type-options")) wrong.push_back(what + ": no security headers");
    }
    co_return wrong;
  }

  asio::awaitable<std::vector<std::string>> all_clients() {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<velk::schedule::tasks::Delivery<std::vector<std::string>>>> running;
    for (int n = 0; n < kClients; ++n) running.push_back(start_task(ex, client(n)));
    std::vector<std::string> wrong;
    for (auto& one : running) {
      auto collecting = collect<std::vector<std::string>>(one);
      auto lines = co_await std::move(collecting);
      wrong.insert(wrong.end(), lines.begin(), lines.end());
    }
    co_return wrong;
  }
};

TEST_F(MixedLoad, EveryAnswerOfManyConcurrentClientsIsWhole) {
  // Sessions are stored before the load, from the test's own thread.
  for (int n = 0; n < kClients; ++n) server.sign_in(session_of(n), std::to_string(1000 + n));
  const auto wrong = velk::testing::run_on_runtime(server.io, all_clients());
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, among them: " << (wrong.empty() ? "" : wrong.front())
                             << " / " << (wrong.empty() ? "" : wrong.back());
}

}  // namespace
