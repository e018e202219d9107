#include "src/app/router.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/context/app_state.hpp"
#include "src/http/client.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_thread.hpp"

namespace {

namespace asio = boost::asio;
using velk::middleware::local::is_local_route;
using velk::app::router::Row;
using velk::web::Request;
using velk::web::Response;

// The second value is what is_local_route must return. Hosted prefixes end at a segment boundary,
// so "/api/fichesx/1" stays local while "/api/fiches" does not. A query does not hide a match
// ("/api/admin?x=1"), case counts ("/API/admin" is local), and a last segment "reviews" makes a
// path hosted even with slashes after it.
TEST(LocalRoutes, HostedPathsAreLeftOut) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"/", true},
      {"/planning", true},
      {"/ical", true},
      {"/api/ical/token", true},
      {"/api/internal/signal-outbox", true},
      {"/api/pushy", true},
      {"/api/fichesx/1", true},
      {"/API/admin", true},
      {"/ical/", false},
      {"/ical/abc", false},
      {"/api/admin", false},
      {"/api/admin?x=1", false},
      {"/api/admin/catalog", false},
      {"/api/fiches", false},
      {"/api/signature/", false},
      {"/api/mobile/annuaire/photo/9", false},
      {"/api/rooms/reviews", false},
      {"/anything/reviews///", false},
      {"/reviews?x", false},
      {"/reviewsx", true},
  };
  for (const auto& [path, local] : cases) EXPECT_EQ(is_local_route(path), local) << path;
}

// The port must be present and spelled exactly as the decimal number, so "04242" and "+4242" fail
// although they would parse to 4242. Letter case in the name is ignored, but a trailing dot, a
// longer name or the IPv6 loopback is refused.
TEST(LocalRoutes, LoopbackHostNamesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:4242", true},  {"localhost:4242", true},   {"LocalHost:4242", true},
      {"127.0.0.1", false},      {"localhost", false},       {"127.0.0.1:4243", false},
      {"127.0.0.1:04242", false}, {"127.0.0.1:+4242", false}, {"evil.test:4242", false},
      {"127.0.0.1.evil.test:4242", false}, {"[::1]:4242", false}, {"", false},
      {"localhost.:4242", false}, {"127.0.0.1:4242:4242", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(velk::middleware::local::host_is_loopback(host, 4242), ok) << host;
  // Port 0 means not bound yet, so a Host that names port 0 must not match it.
  EXPECT_FALSE(velk::middleware::local::host_is_loopback("127.0.0.1:0", 0));
}

// Pins the shape of the real table: a route added or removed has to change these counts too.
TEST(RouteTable, RowsInOrderWithTheirGate) {
  const auto table = velk::app::router::route_table();
  ASSERT_EQ(table.size(), 72u);
  std::set<int> local_rows, hosted_rows;
  int previous = 0;
  for (const auto& row : table) {
    // A row either repeats the number before it or takes the next one, so no number is skipped. 72
    // rows ending at number 70 means two rows share a number with their neighbour.
    EXPECT_GE(row.number, previous);
    EXPECT_LE(row.number, previous + 1);
    previous = row.number;
    (row.local ? local_rows : hosted_rows).insert(row.number);
  }
  EXPECT_EQ(previous, 70);
  // Numbers 1 to 70 all occur, and 46 + 24 = 70, so no number is both local and hosted.
  EXPECT_EQ(local_rows.size(), 46u);
  EXPECT_EQ(hosted_rows.size(), 24u);
  EXPECT_EQ(table.back().path, "/sw.js");
  EXPECT_NE(table.back().bind, nullptr);
}

// Stands in for the application state: every row gets a handler that says
// which row answered.
struct FakeState {};

// The body reads "number method key size". A route without a {key} parameter leaves that field
// empty, hence the two spaces in "5 HEAD  0".
template <int N>
asio::awaitable<Response> answer_row(Request request) {
  co_return velk::web::text(200, std::to_string(N) + " " + request.method + " " + std::string(request.param("key")) +
                                     " " + std::to_string(request.body.size()));
}

template <int N>
velk::web::Handler bind_row(const FakeState&, velk::routes::gates::Gate) {
  return &answer_row<N>;
}

// One binder per row number, made at compile time because the number is a template argument. Index
// 0 holds row 1, so row n is at n - 1; a number above 70 in the table needs a longer sequence
// here.
constexpr auto kBinds = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<velk::web::Handler (*)(const FakeState&, velk::routes::gates::Gate), sizeof...(I)>{&bind_row<static_cast<int>(I) + 1>...};
}(std::make_index_sequence<70>{});

// Keeps all that routing depends on (number, method, path, mode, gate, body limit, body reading)
// from the real table and replaces only the bind, so the tests follow the table as it changes.
std::vector<Row<FakeState>> stand_in_table() {
  std::vector<Row<FakeState>> rows;
  for (const auto& row : velk::app::router::route_table()) {
    rows.push_back(
        {row.number, row.method, row.path, row.local, row.gate, kBinds[row.number - 1], row.body_limit, row.body_read});
  }
  return rows;
}

struct RouterTest : ::testing::Test {
  asio::io_context io;
  std::vector<Row<FakeState>> rows = stand_in_table();

  // With local true, the hosted rows are left out of the router; with false, both kinds are
  // served.
  velk::web::Router build(bool local) {
    return velk::app::router::table_router<FakeState>(rows, FakeState{}, local);
  }
  // Dispatches without a socket. The path is copied into the target before it is moved, and no
  // query is split off, so callers pass a bare path.
  Response call(const velk::web::Router& router, std::string method, std::string path, std::string body = {}) {
    Request request;
    request.method = std::move(method);
    request.target = path;
    request.path = std::move(path);
    request.body = std::move(body);
    request.headers.emplace_back("x-velk-local", "0123456789abcdef0123456789abcdef");
    auto task = router.dispatch(std::move(request));
    return velk::fakes::run(io, std::move(task));
  }
  // Fills each {parameter} with "x1": "/api/fiches/ue/{code}" becomes "/api/fiches/ue/x1". The
  // loop ends because the replacement holds no brace.
  static std::string concrete(std::string_view pattern) {
    std::string out(pattern);
    for (auto open = out.find('{'); open != std::string::npos; open = out.find('{')) {
      out.replace(open, out.find('}', open) - open + 1, "x1");
    }
    return out;
  }
  // "*" stands for any method in the table and cannot be sent as such; PATCH takes its place.
  static std::string sent_method(std::string_view method) { return method == "*" ? "PATCH" : std::string(method); }
};

TEST_F(RouterTest, LocalModeServesOnlyLocalRows) {
  const auto router = build(true);
  for (const auto& row : rows) {
    const auto res = call(router, sent_method(row.method), concrete(row.path));
    if (row.local) {
      EXPECT_EQ(res.status, 200) << row.path;
      // The space after the number matters: without it, row 5 would also accept an answer from row
      // 50.
      EXPECT_TRUE(res.body.starts_with(std::to_string(row.number) + " ")) << row.path << ": " << res.body;
    } else {
      // The token does not matter: the route does not exist.
      EXPECT_EQ(res.status, 404) << row.method << " " << row.path;
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST_F(RouterTest, HostedModeServesEveryRow) {
  const auto router = build(false);
  for (const auto& row : rows) {
    const auto res = call(router, sent_method(row.method), concrete(row.path));
    // Comparing the number, not just the status, catches a row hidden by another whose pattern
    // takes the same path.
    EXPECT_EQ(res.body.substr(0, res.body.find(' ')), std::to_string(row.number)) << row.method << " " << row.path;
  }
}

// Fixed segments win over {key}: "weeks" reaches row 34, not row 36. That holds even when the
// method does not fit, so GET on "ue-pairing" is 405 and does not fall through to row 36. Segments
// are split before decoding, so "a%2Fb" is a single key, "a/b". A trailing slash makes another
// path, which is 404.
TEST_F(RouterTest, MethodsAndFixedSegments) {
  const auto router = build(true);
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"HEAD", "/planning", 200, "5 HEAD  0"},
      {"DELETE", "/planning", 405, ""},
      {"GET", "/api/ical/feed", 200, "26 GET  0"},
      {"POST", "/api/ical/feed", 200, "27 POST  0"},
      {"PUT", "/api/ical/feed", 405, ""},
      {"GET", "/api/emargement/weeks", 200, "34 GET  0"},
      {"GET", "/api/emargement/ue-pairing", 405, ""},  // never handed to the capture
      {"GET", "/api/emargement/a%2Fb", 200, "36 GET a/b 0"},
      {"GET", "/api/emargement/k/signature", 200, "37 GET k 0"},
      {"DELETE", "/signature", 200, "8 DELETE  0"},  // any method, never 405
      {"GET", "/planning/", 404, ""},
      {"GET", "/nowhere", 404, ""},
  };
  for (const auto& [method, path, status, body] : cases) {
    const auto res = call(router, method, path);
    EXPECT_EQ(res.status, status) << method << " " << path;
    EXPECT_EQ(res.body, body) << method << " " << path;
  }
}

// The writes that need a session and take a body read it themselves, after
// that check; the others (no session, or their own token or cookie) leave it
// to the router and its limits.
TEST_F(RouterTest, SignedInWritesReadTheirBodiesAfterTheirOwnChecks) {
  std::vector<std::string> rows_read_late;
  for (const auto& row : velk::app::router::route_table()) {
    if (row.body_read == velk::web::BodyRead::by_handler) {
      rows_read_late.push_back(std::string(row.method) + " " + std::string(row.path));
    }
  }
  const std::vector<std::string> expected = {
      "* /api/signature",
      "POST /api/events/batch",
      "POST /api/ical/feed",
      "POST /api/emargement/ue-pairing",
      "POST /api/admin/rooms/map",
      "POST /api/admin/catalog",
      "POST /api/push/subscribe",
      "POST /api/push/unsubscribe",
      "POST /api/admin/assos",
      "POST /api/fiches/ue/{code}",
  };
  // The order counts as well: the rows are gathered in table order.
  EXPECT_EQ(rows_read_late, expected);
}

TEST_F(RouterTest, BodyLimitsPerRow) {
  const auto local = build(true);
  const auto hosted = build(false);
  constexpr std::size_t MiB = 1024 * 1024;
  // The limit belongs to method and path together, and is asked for directly here, with no request
  // sent.
  EXPECT_EQ(local.body_limit("POST", "/api/emargement/ue-pairing"), 4096u);
  EXPECT_EQ(local.body_limit("POST", "/auth/login-stream"), 8u * 1024);
  EXPECT_EQ(hosted.body_limit("POST", "/api/sync/ingest"), 2 * MiB);
  EXPECT_EQ(hosted.body_limit("POST", "/api/signature"), 1 * MiB);
  EXPECT_EQ(hosted.body_limit("PUT", "/api/signature"), 1 * MiB);
  EXPECT_EQ(local.body_limit("POST", "/api/events/batch"), 32 * MiB);
  EXPECT_EQ(hosted.body_limit("POST", "/api/fiches/ue/x"), 32 * MiB);
  EXPECT_EQ(hosted.body_limit("POST", "/api/mobile/pair"), 32 * MiB);
  // A row that takes no body, inside the router-wide limit or past it: none.
  EXPECT_EQ(local.body_limit("HEAD", "/planning"), 0u);
  EXPECT_EQ(local.body_limit("GET", "/"), 0u);
  EXPECT_EQ(local.body_limit("POST", "/signature"), 0u);
  EXPECT_EQ(local.body_limit("POST", "/api/session/ping"), 0u);
  EXPECT_EQ(hosted.body_limit("POST", "/api/fiches/x/flag"), 0u);
  EXPECT_EQ(hosted.body_limit("GET", "/api/fiches/x"), 0u);
  EXPECT_EQ(local.body_limit("GET", "/api/annuaire/search"), 0u);
  EXPECT_EQ(local.body_limit("GET", "/sw.js"), 0u);
  // The static files and unknown paths keep the framework's.
  EXPECT_EQ(local.body_limit("GET", "/static/style.css"), velk::web::kDefaultBodyLimitBytes);
  EXPECT_EQ(local.body_limit("POST", "/nowhere"), velk::web::kDefaultBodyLimitBytes);
  // A left-out route is unknown, with the unknown path's limit.
  EXPECT_EQ(local.body_limit("POST", "/api/signature"), velk::web::kDefaultBodyLimitBytes);
}

// Server and client share the fixture's io context, so running one send drives both ends. Port 0
// lets the system pick a free port, read back from the bound server.
TEST_F(RouterTest, LiveServerRefusesBodiesOverEachLimit) {
  auto app = velk::app::router::wrap(velk::app::router::table_router<FakeState>(rows, FakeState{}, /*local=*/false), {});
  auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
  ASSERT_TRUE(bound);
  velk::http::Client client(io, {.redirects = velk::http::RedirectPolicy::none()});
  // A size of zero leaves the body unset. A failed send is reported here and yields a default
  // response, so the caller's checks can still run.
  auto send = [&](std::string method, std::string path, std::size_t body_bytes) {
    velk::http::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(bound->port) + path;
    if (body_bytes) r.body = std::string(body_bytes, 'a');
    auto task = client.send(std::move(r));
    auto out = velk::fakes::run(io, std::move(task));
    EXPECT_TRUE(out) << path;
    return out ? *out : velk::http::Response{};
  };
  constexpr std::size_t MiB = 1024 * 1024;
  // Pairs sit on each side of a limit: 4096 bytes pass and 4097 are refused, which shows the limit
  // itself is allowed.
  const std::vector<std::tuple<std::string, std::string, std::size_t, int>> cases = {
      {"POST", "/api/emargement/ue-pairing", 4096, 200},
      {"POST", "/api/emargement/ue-pairing", 4097, 413},
      {"POST", "/auth/login-stream", 8 * 1024, 200},
      {"POST", "/auth/login-stream", 8 * 1024 + 1, 413},
      {"POST", "/api/sync/ingest", 2 * MiB, 200},
      {"POST", "/api/sync/ingest", 2 * MiB + 1, 413},
      {"PUT", "/api/signature", 1 * MiB, 200},
      {"PUT", "/api/signature", 1 * MiB + 1, 413},
      {"POST", "/api/events/batch", 5 * MiB, 200},
      {"POST", "/api/events/batch", 32 * MiB + 1, 413},
      // A row that takes no body drops a small one and refuses a larger one.
      {"GET", "/api/annuaire/search", 2, 200},
      {"GET", "/api/annuaire/search", 4097, 413},
      {"POST", "/api/fiches/x1/flag", 2, 200},
      {"POST", "/api/fiches/x1/flag", 4097, 413},
  };
  for (const auto& [method, path, bytes, status] : cases) {
    EXPECT_EQ(send(method, path, bytes).status, status) << method << " " << path << " " << bytes;
  }
  auto css = send("GET", "/static/style.css", 0);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, velk::routes::static_files::find(velk::routes::static_files::embedded(), "style.css")->body);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  auto head = send("HEAD", "/static/style.css", 0);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("cache-control"), "public, max-age=604800");
  // Dispatched directly, this request gets the body "5 HEAD  0"; over the wire, a HEAD answer must
  // arrive without one.
  auto page = send("HEAD", "/planning", 0);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "");
}

// The desktop program's router checks the Host against the port it is bound
// to: with that port not known yet, or never given, every request is refused
// and the server goes on.
TEST(LocalRouter, RefusesEveryRequestUntilItsPortIsKnown) {
  asio::io_context io;
  const auto none = [](std::string_view) { return std::optional<std::string>(); };
  const velk::context::AppState state = velk::context::AppState::new_local(velk::context::config::Config::from_env(none), io, none);
  ASSERT_TRUE(state.local);
  // The port is shared and atomic, so it can be handed to the router before it is known; 0 holds
  // its place until then.
  auto known = std::make_shared<std::atomic<std::uint16_t>>(4242);
  const std::vector<std::tuple<std::string, velk::middleware::local::BoundPort, int>> cases = {
      {"no port given", nullptr, 403},
      {"port not bound yet", std::make_shared<std::atomic<std::uint16_t>>(0), 403},
      {"bound port", known, 200},
  };
  for (const auto& [name, port, status] : cases) {
    const auto app = velk::app::build_router(state, port);
    // The second round shows that a refusal leaves the router able to answer again.
    for (int i = 0; i < 2; ++i) {
      Request request;
      request.method = "GET";
      request.target = request.path = "/sw.js";
      request.headers.emplace_back("host", "127.0.0.1:4242");
      auto handling = app->handle(request);
      const Response res = velk::fakes::run(io, std::move(handling));
      EXPECT_EQ(res.status, status) << name;
    }
  }
}

// Sixteen sign-in posts of 30 MiB once held 500 MB: the form's limit is
// judged from the head, so the refusal comes before one byte of the body
// is sent, and what follows is dropped, never kept.
TEST_F(RouterTest, AThirtyMebibyteLoginBodyIsRefusedFromItsHead) {
  constexpr std::size_t kDeclared = 30u * 1024 * 1024;
  auto app = velk::app::router::wrap(velk::app::router::table_router<FakeState>(rows, FakeState{}, /*local=*/true), {});
  velk::testing::ServerThread server;
  const std::uint16_t port = server.start(app);
  ASSERT_NE(port, 0);
  velk::testing::RawClient client(port);
  // Only the head goes out, so the 413 read next can rest on nothing but the declared length.
  client.send("POST /auth/login-stream HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: " + std::to_string(kDeclared) + "\r\n\r\n");
  const std::string head = client.read_head();
  EXPECT_EQ(velk::testing::status_of(head), 413) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  // The body, sent anyway, meets a connection on its way to closing.
  const std::string piece(64 * 1024, 'a');
  std::size_t sent = 0;
  while (sent < kDeclared && client.send(piece)) sent += piece.size();
  // The body is exactly 480 pieces of 64 KiB, so the two are equal only if every send succeeded; a
  // smaller count proves the connection stopped taking data.
  EXPECT_LT(sent, kDeclared);
}

}  // namespace
