// Every row of the route table that takes no body, on the whole server in
// both its forms: a request that declares a large body (30 MiB by its
// length) is answered 413 from its head, before a byte of the body is sent
// and with no "100 Continue", and a large chunked one once it passes the
// small bound of bodies read and dropped, whether or not it carries the
// launch's token and a live session. Such requests once had their whole
// body read into memory before any check (sixteen of them took half a
// gigabyte). A small body ("{}", as phones and collectors post) is read
// and dropped, and the request served.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "src/app/router.hpp"
#include "src/context/app_state.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/raw_http.hpp"

namespace {

namespace asio = boost::asio;
using velk::app::router::route_table;

constexpr std::size_t kDeclaredBytes = 30 * 1024 * 1024;
// One chunk of 64 KiB, far above what such a row reads and drops.
const std::string kLargeChunk = "10000\r\n" + std::string(64 * 1024, 'c') + "\r\n";

std::string concrete(std::string_view pattern) {
  std::string out(pattern);
  for (auto open = out.find('{'); open != std::string::npos; open = out.find('{')) {
    out.replace(open, out.find('}', open) - open + 1, "x1");
  }
  return out;
}

// The whole server over a state of the given form, with one live session
// "sid" (its cross-site token "csrf-sid"), served on a thread of its own.
struct WholeServer {
  asio::io_context io;
  std::optional<velk::context::AppState> state;
  std::uint16_t port = 0;
  std::string token;
  std::thread running;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  explicit WholeServer(bool local) {
    const velk::context::config::EnvLookup none = [](std::string_view) { return std::optional<std::string>(); };
    state.emplace(velk::context::AppState::new_local(velk::context::config::Config::from_env(none), io, none));
    state->local = local;
    token = *state->local_token;
    velk::session::UserSession s;
    s.auth = velk::session::AuthSession(
        velk::session::AuthSessionInner{{{"ASP.NET_SessionId", "abc"}}, "ASP.NET_SessionId=abc", "https://vazu.test"});
    s.user_id = "42";
    s.group_id = "g31";
    s.csrf_token = "csrf-sid";
    s.created_at = velk::session::unix_now();
    velk::fakes::run(io, state->sessions.set("sid", std::move(s)));
    io.restart();  // the run above stopped the loop when its task ended
    auto bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto bound = velk::web::serve(io, "127.0.0.1", 0, velk::app::build_router(*state, bound_port));
    if (!bound) return;
    port = bound->port;
    bound_port->store(port);
    work.emplace(asio::make_work_guard(io));
    running = std::thread([this] { io.run(); });
  }
  ~WholeServer() {
    work.reset();
    io.stop();
    if (running.joinable()) running.join();
  }
};

TEST(BodilessRoutes, ARowThatTakesNoBodyRefusesALargeOne) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "desktop program" : "hosted configuration");
    WholeServer server(local);
    ASSERT_NE(server.port, 0);
    int rows = 0;
    for (const auto& row : route_table()) {
      if (row.bind == nullptr || row.body_read != velk::web::BodyRead::none || (local && !row.local)) continue;
      ++rows;
      const std::string method = row.method == "*" ? "POST" : std::string(row.method);
      for (const bool signed_in : {false, true}) {
        for (const bool chunked : {false, true}) {
          std::string head = method + " " + concrete(row.path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(server.port) + "\r\nContent-Type: application/json\r\n";
          head += chunked ? "Transfer-Encoding: chunked\r\n"
                          : "Expect: 100-continue\r\nContent-Length: " + std::to_string(kDeclaredBytes) + "\r\n";
          if (signed_in) {
            head += "Cookie: velk_session=sid; velk_local=" + server.token + "\r\nx-velk-local: " + server.token +
                    "\r\nx-csrf-token: csrf-sid\r\n";
          }
          velk::testing::RawClient client(server.port);
          ASSERT_TRUE(client.connected());
          client.send(head + "\r\n" + (chunked ? kLargeChunk : std::string()));
          const std::string answer = client.read_head();
          const std::string what = method + " " + std::string(row.path) + (signed_in ? " signed in" : "") +
                                   (chunked ? " chunked" : "") + ": " + answer;
          EXPECT_EQ(velk::testing::status_of(answer), 413) << what;
          EXPECT_NE(answer.find("Connection: close"), std::string::npos) << what;
        }
      }
    }
    EXPECT_GT(rows, 40);
  }
}

// The rows that do take a body still get it, and a bodiless row takes an
// empty one (a length of zero) as no body at all.
TEST(BodilessRoutes, RowsThatTakeABodyAndEmptyBodiesAreServedAsBefore) {
  WholeServer server(true);
  ASSERT_NE(server.port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
  const std::string token = "x-velk-local: " + server.token + "\r\nCookie: velk_session=sid\r\n";
  {
    velk::testing::RawClient client(server.port);
    client.send("POST /api/session/ping HTTP/1.1\r\n" + host + token +
                "x-csrf-token: csrf-sid\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string answer = client.read_head();
    EXPECT_NE(velk::testing::status_of(answer), 413) << answer;
    EXPECT_LT(velk::testing::status_of(answer), 500) << answer;
  }
  {
    // The sign-in form is read by the router: its head is answered 100
    // Continue, and a form over the row's limit is still refused from the
    // head.
    velk::testing::RawClient client(server.port);
    client.send("POST /auth/login-stream HTTP/1.1\r\n" + host +
                "Content-Type: application/x-www-form-urlencoded\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(velk::testing::status_of(client.read_head()), 100);
  }
  {
    velk::testing::RawClient client(server.port);
    client.send("POST /auth/login-stream HTTP/1.1\r\n" + host +
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(kDeclaredBytes) +
                "\r\n\r\n");
    EXPECT_EQ(velk::testing::status_of(client.read_head()), 413);
  }
}

// The peers of the hosted configuration and any HTTP client post "{}" to
// rows that take no body: the body is read and dropped, the row answers as
// it would without one, and the connection serves the next request. Such
// posts were once answered 413 and the connection closed.
TEST(BodilessRoutes, AnEmptyJsonObjectIsDroppedAndTheRowAnswers) {
  struct Case {
    bool local;
    std::string method, path;
  };
  const Case cases[] = {
      {false, "POST", "/api/fiches/x1/flag"},
      {true, "POST", "/api/internal/signal-outbox"},
      {false, "POST", "/api/internal/signal-outbox"},
      {true, "POST", "/api/session/ping"},
      {true, "POST", "/api/ical/revoke"},
  };
  for (const auto& [local, method, path] : cases) {
    SCOPED_TRACE(path + (local ? " desktop program" : " hosted configuration"));
    WholeServer server(local);
    ASSERT_NE(server.port, 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n";
    const std::string signed_in = "Cookie: velk_session=sid; velk_local=" + server.token + "\r\nx-velk-local: " +
                                  server.token + "\r\nx-csrf-token: csrf-sid\r\n";
    velk::testing::RawClient client(server.port);
    client.send(method + " " + path + " HTTP/1.1\r\n" + host + signed_in +
                "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    const std::string answer = client.read_head();
    const int status = velk::testing::status_of(answer);
    EXPECT_NE(status, 0) << answer;
    EXPECT_NE(status, 413) << answer;
    EXPECT_LT(status, 500) << answer;
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;
    // The answer's body, so that the next answer is read from its start.
    const auto length = answer.find("Content-Length: ");
    std::string body(length == std::string::npos ? 0 : std::stoul(answer.substr(length + 16)), '\0');
    for (std::size_t got = 0; got < body.size();) {
      const ssize_t n = ::recv(client.fd(), body.data() + got, body.size() - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(client.send("GET /sw.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    EXPECT_EQ(velk::testing::status_of(client.read_to_close()), 200);
  }
}

}  // namespace
