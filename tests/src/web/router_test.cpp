#include "src/web/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace velk::web;

asio::awaitable<Response> answer_as(std::string name, Request request) {
  for (const auto& [key, value] : request.params) name += " " + key + "=" + value;
  co_return text(200, std::move(name));
}

Handler named(std::string name) {
  return [name = std::move(name)](Request request) { return answer_as(name, std::move(request)); };
}

Request request_for(std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.target = request.path = std::move(path);
  return request;
}

struct PathRouting : ::testing::Test {
  asio::io_context io;
  Router router;

  PathRouting() {
    router.route("/static/manifest.json", "GET", named("manifest"))
        .route("/{section}/special", "GET", named("any special"))
        .route("/static/upload", "POST", named("upload"))
        .route("/api/{id}", "GET", named("api id"))
        .route("/api/me", "GET", named("api me"))
        .route("/{a}/{b}/c", "GET", named("all captures"))
        .route("/x/{b}/{c}", "GET", named("x first"))
        .route("/t/{first}", "GET", named("t first"))
        .route("/t/{second}", "GET", named("t second"));
    router.mount("/static/", named("mount"));
  }

  Response dispatch(std::string method, std::string path) {
    Request request = request_for(std::move(method), std::move(path));
    auto task = router.dispatch(request);
    return velk::fakes::run(io, std::move(task));
  }
};

// Every route is tried before a mount, whichever bucket of routes it sits
// in: a route under the mount's prefix, fixed or led by a capture, wins.
TEST_F(PathRouting, RoutesBeforeMountsAndTheMostSpecificFirst) {
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"GET", "/static/manifest.json", 200, "manifest"},
      {"GET", "/static/special", 200, "any special section=static"},
      {"GET", "/static/app.js", 200, "mount"},
      {"GET", "/static/deep/er.js", 200, "mount"},
      {"HEAD", "/static/app.js", 200, "mount"},
      {"POST", "/static/app.js", 405, ""},
      {"GET", "/static/upload", 405, ""},  // the route knows the path: no fall-through to the mount
      {"GET", "/api/me", 200, "api me"},
      {"GET", "/api/7", 200, "api id id=7"},
      {"GET", "/api/", 404, ""},  // a capture takes no empty segment
      {"GET", "/api", 404, ""},
      {"GET", "/x/y/c", 200, "x first b=y c=c"},  // fixed first segment beats a capture there
      {"GET", "/w/y/c", 200, "all captures a=w b=y"},
      {"GET", "/t/1", 200, "t first first=1"},  // same shape: the first registered
      {"GET", "/nowhere", 404, ""},
      {"GET", "/", 404, ""},
  };
  for (const auto& [method, path, status, body] : cases) {
    const Response res = dispatch(method, path);
    EXPECT_EQ(res.status, status) << method << " " << path;
    EXPECT_EQ(res.body, body) << method << " " << path;
  }
}

// A request handed over (not kept by the caller) lives until the answer.
TEST_F(PathRouting, DispatchKeepsARequestGivenToIt) {
  auto task = router.dispatch(request_for("GET", "/api/42"));
  const Response res = velk::fakes::run(io, std::move(task));
  EXPECT_EQ(res.body, "api id id=42");
}

}  // namespace
