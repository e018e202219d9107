/*
 * Runs a real server and a real client against each other over loopback, so routing, body limits
 * and streamed answers are checked as they arrive over HTTP. A test puts its routes on the
 * fixture's shared router and calls start(), which binds the server and sets the base address.
 * Only then can call() build a usable URL. Client and server share one io_context, so driving the
 * client's task also drives the server.
 */
#include "src/web/server.hpp"

#include <gtest/gtest.h>

#include "src/http/client.hpp"
#include "src/web/router.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace velk::web;

asio::awaitable<Response> echo(Request r) {
  Response res = text(200, r.method + " " + r.path + " " + std::string(r.param("id")) + " " + std::to_string(r.body.size()));
  co_return res;
}

asio::awaitable<Response> fixed(Request) { co_return text(200, "fixed"); }

asio::awaitable<Response> streamed(Request) {
  // The count is shared with the callback because it is still needed after this coroutine has
  // returned. Each call yields one chunk, 3, 2, then 1, and the empty optional ends the body.
  auto left = std::make_shared<int>(3);
  Response res;
  res.headers.emplace_back("content-type", "text/event-stream");
  res.stream = [left]() -> asio::awaitable<std::optional<std::string>> {
    if (*left == 0) co_return std::nullopt;
    co_return "data: " + std::to_string((*left)--) + "\n\n";
  };
  co_return res;
}

struct ServerTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<Router> router = std::make_shared<Router>();
  std::string base;
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};

  void start() {
    auto app = std::make_shared<App>();
    app->body_limit = [r = router](std::string_view m, std::string_view p) { return r->body_limit(m, p); };
    app->handle = [r = router](Request req) { return r->dispatch(std::move(req)); };
    // Port 0 lets the system pick a free port, read back from the result.
    auto bound = serve(io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    base = "http://127.0.0.1:" + std::to_string(bound->port);
  }
  velk_core::Result<velk::http::Response, velk::http::Error> call(std::string method, std::string path,
                                                                  std::optional<std::string> body = {}) {
    velk::http::Request r;
    r.method = method;
    r.url = base + path;
    r.body = std::move(body);
    auto task = client.send(std::move(r));
    auto out = velk::fakes::run(io, std::move(task));
    if (!out) ADD_FAILURE() << method << " " << path << ": " << out.error().message;
    return out;
  }
};

TEST_F(ServerTest, RoutesMethodsAndLimits) {
  // A limit given with a route stays: 17 bytes are refused there although limit_registered(100)
  // follows. That call covers /big, registered before it without a limit, but not /late, which
  // keeps the default.
  router->route("/api/emargement/{id}", "GET", echo)
      .route("/api/emargement/ue-pairing", "GET", fixed)
      .route("/api/emargement/{id}", "POST", echo, 16)
      .route("/big", "POST", echo)
      .limit_registered(100)
      .route("/late", "POST", echo);
  start();
  // The path stays encoded while the captured id is decoded.
  EXPECT_EQ(call("GET", "/api/emargement/a%20b")->body, "GET /api/emargement/a%20b a b 0");
  EXPECT_EQ(call("GET", "/api/emargement/ue-pairing")->body, "fixed");  // a fixed segment wins
  // No HEAD route exists: the GET route answers, without its body.
  auto head = call("HEAD", "/api/emargement/x");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(call("DELETE", "/api/emargement/x")->status, 405);
  EXPECT_EQ(call("GET", "/nowhere")->status, 404);
  EXPECT_EQ(call("GET", "/nowhere")->body, "");
  EXPECT_EQ(call("POST", "/api/emargement/x", std::string(16, 'a'))->status, 200);
  EXPECT_EQ(call("POST", "/api/emargement/x", std::string(17, 'a'))->status, 413);
  EXPECT_EQ(call("POST", "/big", std::string(100, 'a'))->status, 200);
  EXPECT_EQ(call("POST", "/big", std::string(101, 'a'))->status, 413);
  EXPECT_EQ(call("POST", "/late", std::string(1000, 'a'))->status, 200);
  EXPECT_EQ(call("POST", "/late", std::string(kDefaultBodyLimitBytes + 1, 'a'))->status, 413);
}

TEST_F(ServerTest, StreamsAChunkedBody) {
  router->route("/auth/login-stream", "POST", streamed);
  start();
  auto r = call("POST", "/auth/login-stream", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "data: 3\n\ndata: 2\n\ndata: 1\n\n");
}

TEST(RouterDeathTest, MethodRegisteredTwiceStopsTheProgram) {
  EXPECT_DEATH(Router().route("/a", "GET", fixed).route("/a", "GET", fixed), "registered twice");
}

}  // namespace
