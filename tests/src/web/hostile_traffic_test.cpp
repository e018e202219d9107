// The real server under requests and peers that no browser would produce:
// each case is one that once ended the process, pinned memory or starved
// other clients. The server runs on a thread of its own; the clients are
// raw blocking sockets with bounded waits.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/ascii.hpp"
#include "src/middleware/local.hpp"
#include "src/app/router.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_thread.hpp"

namespace {

namespace asio = boost::asio;
using namespace velk::web;
using velk::testing::eventually;
using velk::testing::RawClient;
using velk::testing::status_of;

constexpr std::size_t kBigAnswerBytes = 16 * 1024 * 1024;
constexpr std::size_t kEchoLimitBytes = 4 * 1024 * 1024;

struct Hostile : ::testing::Test {
  std::shared_ptr<Stats> stats = std::make_shared<Stats>();
  std::shared_ptr<std::atomic<int>> handled = std::make_shared<std::atomic<int>>(0);
  // The most body bytes a bodiless route's handler was given.
  std::shared_ptr<std::atomic<std::size_t>> bodiless_saw = std::make_shared<std::atomic<std::size_t>>(0);
  std::uint16_t port = 0;
  velk::testing::ServerThread server;  // last: it stops before the rest goes

  Router routes() {
    Router r;
    auto count = handled;
    r.route("/echo", "POST", [count](Request req) -> asio::awaitable<Response> {
      (*count)++;
      co_return text(200, "got " + std::to_string(req.body.size()));
    }, kEchoLimitBytes);
    r.route("/ok", "GET", [](Request) -> asio::awaitable<Response> { co_return text(200, "ok"); });
    r.route("/bodiless", "POST", [count, saw = bodiless_saw](Request req) -> asio::awaitable<Response> {
      (*count)++;
      auto reading = read_body(req);
      auto refusal = co_await std::move(reading);
      if (refusal) co_return std::move(*refusal);
      if (req.body.size() > *saw) *saw = req.body.size();
      co_return text(200, "no body");
    }, std::nullopt, BodyRead::none);
    r.route("/big", "GET", [](Request) -> asio::awaitable<Response> { co_return text(200, std::string(kBigAnswerBytes, 'x')); });
    r.route("/throws", "GET", [](Request) -> asio::awaitable<Response> {
      throw std::runtime_error("handler bug");
      co_return text(200, "never");
    });
    return r;
  }

  void start(Limits limits = {}, std::vector<Middleware> layers = {}) {
    auto app = velk::app::router::wrap(routes(), std::move(layers));
    port = server.start(app, {limits, stats});
    ASSERT_NE(port, 0);
  }

  // The server still answers an ordinary request on a new connection.
  void still_serving() {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = c.read_to_close();
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
  }
};

std::string chunked_head(std::string_view path) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}

TEST_F(Hostile, ATrailerFieldOfSixtyFourKilobytesIsRefusedNotFatal) {
  start();
  RawClient c(port);
  std::string request = chunked_head("/echo") + "3\r\nabc\r\n0\r\nX-Trailer: " + std::string(65'534, 'a') + "\r\n\r\n";
  c.send(request);
  const std::string answer = c.read_to_close();
  EXPECT_EQ(status_of(answer), 431) << answer.substr(0, 200);
  EXPECT_EQ(handled->load(), 0);
  still_serving();
}

TEST_F(Hostile, AFloodOfTrailersIsCutAtTheHeaderLimit) {
  start();
  RawClient c(port);
  c.send(chunked_head("/echo") + "3\r\nabc\r\n0\r\n");
  // 2,000 fields of 60 KB (120 MB) were once all kept; the answer now
  // comes long before, and the client stops sending when it does.
  const std::string field = "X-T: " + std::string(60'000, 'b') + "\r\n";
  int sent = 0;
  while (sent < 2000 && c.send(field)) ++sent;
  EXPECT_LT(sent, 2000);
  const std::string answer = c.read_to_close();
  EXPECT_EQ(status_of(answer), 431) << answer.substr(0, 200);
  still_serving();
}

TEST_F(Hostile, TrailersWithinTheLimitStillDeliverTheBody) {
  start();
  RawClient c(port);
  c.send(chunked_head("/echo") + "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n");
  const std::string head = c.read_head();
  EXPECT_EQ(status_of(head), 200) << head;
}

// A body whose framing the server cannot read must never be taken for the
// next request: a hidden GET behind such a head once got its own 200. A
// final "chunked" over a coding the server does not decode is framed well
// enough but not implemented (501); every other spelling is malformed
// (400); both close the connection.
TEST_F(Hostile, ATransferEncodingOtherThanOneFinalChunkedIsRefusedAndNothingBehindItIsServed) {
  start();
  struct Case {
    std::string fields;  // the Transfer-Encoding and Content-Length lines
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: chunked , chunked\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: identity, chunked\r\n", 501},
      {"Transfer-Encoding: xchunked\r\nTransfer-Encoding: chunked\r\n", 501},
      // With a Content-Length too, in either order and whatever the coding.
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: gzip, chunked\r\n", 400},
  };
  for (const auto& [fields, status] : cases) {
    SCOPED_TRACE(fields);
    RawClient c(port);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n0\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = c.read_to_close();
    EXPECT_EQ(status_of(answer), status) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
  }
  EXPECT_EQ(handled->load(), 0);
  // One final chunked, in any case and with empty list items, is read as
  // before.
  for (const std::string value : {"Chunked", "chunked,", ", chunked"}) {
    SCOPED_TRACE(value);
    RawClient c(port);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + value +
           "\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    const std::string answer = c.read_to_close();
    EXPECT_EQ(status_of(answer), 200) << answer.substr(0, 200);
    EXPECT_NE(answer.find("got 3"), std::string::npos) << answer;
  }
}

TEST_F(Hostile, APeerThatNeverReadsIsDroppedAtTheWriteDeadline) {
  Limits limits;
  limits.write_timeout = std::chrono::milliseconds(200);
  start(limits);
  RawClient idle_reader(port);
  idle_reader.shrink_receive_buffer();
  idle_reader.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return stats->deadline_drops.load() == 1 && stats->open.load() == 0; }));
  still_serving();
}

TEST_F(Hostile, AForeignHostIsRefusedBeforeItsBodyIsRead) {
  auto bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  start({}, {velk::middleware::local::host_guard(bound_port)});
  bound_port->store(port);
  // 30 MiB declared and not one byte sent: the refusal needs only the head.
  RawClient c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: evil.test:" + std::to_string(port) + "\r\nContent-Length: 31457280\r\n\r\n");
  const std::string answer = c.read_to_close();
  EXPECT_EQ(status_of(answer), 403) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_EQ(handled->load(), 0);
  // The loopback name still gets through, body and all.
  RawClient own(port);
  own.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  const std::string passed = own.read_to_close();
  EXPECT_EQ(status_of(passed), 200) << passed;
  EXPECT_NE(passed.find("got 5"), std::string::npos);
}

TEST_F(Hostile, MalformedAndAmbiguousRequestsGetAnAnswerBeforeTheClose) {
  start();
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70'000, 'h') + "\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\nContent-Length: 2\r\n\r\nhi", 417},
      {"GET /throws HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 500},
      // A request line without a version, with or without the empty line
      // after it, was held until the head deadline and closed unanswered.
      {"GET / \r\n\r\n", 400},
      {"GET /ok \r\n", 400},
      {"GET /ok HTTP\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& [request, status] : cases) {
    RawClient c(port);
    c.send(request);
    const std::string answer = c.read_to_close();
    EXPECT_EQ(status_of(answer), status) << request.substr(0, 60);
  }
  still_serving();
}

TEST_F(Hostile, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  start();
  RawClient c(port);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("body");
  const std::string head = c.read_head();
  EXPECT_EQ(status_of(head), 200) << head;
  // A route that takes no body gets its answer without a 100.
  RawClient other(port);
  other.send("POST /nowhere HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(status_of(other.read_head()), 404);
}

TEST_F(Hostile, IdleConnectionsMakeRoomForNewOnes) {
  Limits limits;
  limits.max_connections = 4;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<RawClient>(port));
  EXPECT_TRUE(eventually([&] { return stats->evicted.load() >= 2; }));
  still_serving();
  EXPECT_LE(stats->open.load(), 4u);
}

// The idle deadline runs from the end of the last answer, not from the
// connection's first wait, and still closes a connection left idle.
TEST_F(Hostile, OnlyAConnectionIdleForTheWholeTimeOutIsClosed) {
  Limits limits;
  limits.idle_timeout = std::chrono::milliseconds(1000);
  start(limits);
  RawClient c(port);
  // Four requests 400 ms apart, none idle for the whole time-out: the
  // deadline set at the first wait passes before the fourth, which a server
  // that closes whatever waits when that deadline comes would not answer.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(c.send("HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
    ASSERT_EQ(status_of(c.read_head()), 200) << i;
  }
  EXPECT_EQ(stats->deadline_drops.load(), 0u);
  EXPECT_TRUE(eventually([&] { return stats->deadline_drops.load() == 1 && stats->open.load() == 0; }));
  EXPECT_EQ(c.read_to_close(), "");
}

// At the cap, an idle connection is closed only when another waits to be
// accepted: the one that took the last slot once counted as idle until its
// first read and was the one closed, its request read and dropped.
TEST_F(Hostile, AtTheCapOnlyAWaitingConnectionClosesAnIdleOneAndTheNewcomerIsAnswered) {
  Limits limits;
  limits.max_connections = 2;
  start(limits);
  // HEAD: the answer is its head alone, read whole, so the client can
  // send again.
  RawClient idle(port);
  idle.send("HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(status_of(idle.read_head()), 200);
  RawClient body(port);
  body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhalf");
  ASSERT_TRUE(eventually([&] { return stats->open.load() == 2; }));
  // Full, and nobody waits: the idle connection is still served.
  ASSERT_TRUE(idle.send("HEAD /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(status_of(idle.read_head()), 200);
  EXPECT_EQ(stats->evicted.load(), 0u);
  // A newcomer makes the idle one close, never the half-sent body.
  still_serving();
  EXPECT_EQ(stats->evicted.load(), 1u);
  EXPECT_EQ(idle.read_to_close().find("HTTP/1.1"), std::string::npos);
  body.send("done");
  const std::string answer = body.read_to_close();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("got 8"), std::string::npos) << answer;
}

TEST_F(Hostile, NewcomersQueuedAtTheCapAreAllAnsweredNoneEvicted) {
  Limits limits;
  limits.max_connections = 1;
  start(limits);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  for (auto& client : clients) EXPECT_EQ(status_of(client->read_to_close()), 200);
  EXPECT_EQ(stats->evicted.load(), 0u);
}

// Bodies trickled a byte at a time once held every slot for the whole body
// deadline: after a grace they must come at the minimum rate, so the slots
// free up and new requests are answered meanwhile.
TEST_F(Hostile, SlowBodiesAtTheCapAreDroppedAndNewRequestsAreStillAnswered) {
  constexpr int kSlowClients = 95;
  Limits limits;
  limits.max_connections = 24;
  limits.body_rate_grace = std::chrono::milliseconds(300);
  start(limits);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    slow.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& client : slow) client->send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) still_serving();
  stop = true;
  trickle.join();
  EXPECT_GE(stats->deadline_drops.load(), 1u);
  EXPECT_EQ(handled->load(), 0);
}

// A route that takes no body reads and drops a small one (a peer posting
// "{}"), whatever its framing, and serves the request on a connection that
// stays open; none of the body reaches the handler. Such a body once closed
// the connection with 413. A larger one is still refused: from the head
// when its length says so (with no "100 Continue"), once it passes the
// bound when chunked.
TEST_F(Hostile, ARouteThatTakesNoBodyDropsASmallOneAndRefusesALargerOne) {
  start();
  const std::string head = "POST /bodiless HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  const std::string dropped[] = {
      "Content-Length: 2\r\n\r\n{}",
      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
      "Content-Length: 4096\r\n\r\n" + std::string(4096, 'x'),
      "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'x') + "\r\n800\r\n" + std::string(2048, 'x') +
          "\r\n0\r\n\r\n",
      "Content-Length: 0\r\n\r\n",
  };
  for (const auto& framing : dropped) {
    SCOPED_TRACE(framing.substr(0, 40));
    // The same connection serves the request behind it.
    RawClient c(port);
    c.send(head + framing + "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answers = c.read_to_close();
    EXPECT_EQ(status_of(answers), 200) << answers;
    EXPECT_NE(answers.find("no body"), std::string::npos) << answers;
    EXPECT_NE(answers.find("HTTP/1.1 200", 1), std::string::npos) << answers;
  }
  EXPECT_EQ(handled->load(), 5);
  EXPECT_EQ(bodiless_saw->load(), 0u);
  // A peer that waits for "100 Continue" before a small body gets it.
  {
    RawClient c(port);
    c.send(head + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    EXPECT_EQ(c.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("{}");
    EXPECT_EQ(status_of(c.read_head()), 200);
  }
  const std::string refused[] = {
      "Expect: 100-continue\r\nContent-Length: 31457280\r\n\r\n",
      "Expect: 100-continue\r\nContent-Length: 4097\r\n\r\n",
      "Transfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'x') + "\r\n",
  };
  for (const auto& framing : refused) {
    SCOPED_TRACE(framing.substr(0, 40));
    RawClient c(port);
    c.send(head + framing);
    const std::string answer = c.read_head();
    EXPECT_EQ(status_of(answer), 413) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  EXPECT_EQ(handled->load(), 6);
}

// A head that arrives slower than the minimum rate after its grace is
// dropped long before the head deadline: a header line now and then once
// held a connection for the whole 30 s.
TEST_F(Hostile, AHeadSlowerThanTheMinimumRateIsDropped) {
  Limits limits;
  limits.head_timeout = std::chrono::seconds(60);
  limits.head_rate_grace = std::chrono::milliseconds(200);
  limits.head_min_bytes_per_second = 1000;
  start(limits);
  RawClient slow(port);
  slow.send("GET /ok HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(eventually([&] { return stats->deadline_drops.load() == 1 && stats->open.load() == 0; }));
  EXPECT_EQ(slow.read_to_close(), "");
  // A head that comes whole is served as before.
  still_serving();
}

// At the cap with no idle connection, a newcomer makes the connection whose
// unfinished head began first close: heads that never end once kept every
// new client out until their deadline. A connection whose head is whole
// is never the one closed.
TEST_F(Hostile, AtTheCapANewcomerClosesTheOldestUnfinishedHead) {
  Limits limits;
  limits.max_connections = 4;
  limits.head_timeout = std::chrono::seconds(60);
  limits.head_min_bytes_per_second = 0;
  start(limits);
  RawClient body(port);
  body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhalf");
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(std::make_unique<RawClient>(port));
    heads.back()->send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::to_string(i) + "\r\n");
    // In order, so that the first is the oldest.
    ASSERT_TRUE(eventually([&] { return stats->open.load() == static_cast<std::uint64_t>(i) + 2; }));
  }
  still_serving();
  EXPECT_EQ(stats->evicted_heads.load(), 1u);
  EXPECT_EQ(heads[0]->read_to_close(), "");
  EXPECT_FALSE(heads[1]->readable(0));
  body.send("done");
  const std::string answer = body.read_to_close();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("got 8"), std::string::npos) << answer;
}

// Heads of about 64 KiB each, sent in one burst and never ended, so that
// their rate earns them the whole head deadline: past the head budget the
// oldest give way, closed, while a request whose head is whole is served.
// They once all stayed for the whole deadline (10,000 of them: 1.2 GB).
TEST_F(Hostile, UnfinishedHeadsPastTheirBudgetAreClosedTheOldestFirst) {
  constexpr std::size_t kHeadCharge = 64 * 1024;  // the buffer such a head fills
  constexpr int kHeads = 40;
  constexpr int kHeadsWithin = 16;
  Limits limits;
  limits.head_budget_bytes = kHeadsWithin * kHeadCharge;
  limits.head_timeout = std::chrono::seconds(120);
  start(limits);
  RawClient body(port);
  body.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhalf");
  const std::string unfinished = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(63 * 1024, 'p');
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < kHeads; ++i) {
    heads.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(heads.back()->send(unfinished)) << i;
    // Each is charged whole, or has given way, before the next: the order
    // of their heads is the order they were sent in.
    const auto charged = static_cast<std::uint64_t>(i + 1);
    ASSERT_TRUE(eventually([&] {
      return stats->head_bytes.load() / kHeadCharge + stats->heads_over_budget.load() == charged;
    })) << i;
  }
  ASSERT_EQ(stats->heads_over_budget.load(), static_cast<std::uint64_t>(kHeads - kHeadsWithin));
  EXPECT_LE(stats->head_bytes_peak.load(), limits.head_budget_bytes);
  for (int i = 0; i < kHeads - kHeadsWithin; ++i) EXPECT_TRUE(heads[i]->peer_closed()) << i;
  for (int i = kHeads - kHeadsWithin; i < kHeads; ++i) EXPECT_FALSE(heads[i]->readable(0)) << i;
  still_serving();
  body.send("done");
  const std::string answer = body.read_to_close();
  EXPECT_EQ(status_of(answer), 200) << answer;
  EXPECT_NE(answer.find("got 8"), std::string::npos) << answer;
}

// Eight chunked bodies read at once: past the body budget the newest give
// way with 503 and a Retry-After, and the oldest are read whole and served.
// Bodies once had no budget at all (eight of 32 MiB: over 550 MB).
TEST_F(Hostile, BodiesPastTheirBudgetAreRefusedTheNewestFirst) {
  constexpr int kBodies = 8;
  constexpr std::size_t kFirstPiece = 128 * 1024;
  constexpr std::size_t kRestOfTheFirst = 1472 * 1024;
  Limits limits;
  limits.body_budget_bytes = 2 * 1024 * 1024;
  start(limits);
  const auto chunk = [](std::size_t bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes);
    return size + std::string(bytes, 'b') + "\r\n";
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kBodies; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(clients.back()->send(chunked_head("/echo") + chunk(kFirstPiece)));
    const auto charged = static_cast<std::uint64_t>(i + 1) * kFirstPiece;
    ASSERT_TRUE(eventually([&] { return stats->body_bytes.load() >= charged; })) << i;
  }
  // The first body grows past the budget: the four newest make room, and
  // the first with three others fit.
  clients[0]->send(chunk(kRestOfTheFirst));
  for (int i = kBodies / 2; i < kBodies; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = clients[i]->read_head();
    ASSERT_EQ(status_of(answer), 503) << answer;
    EXPECT_NE(velk_core::ascii::to_lower(answer).find("\r\nretry-after: "), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
  EXPECT_EQ(stats->bodies_over_budget.load(), static_cast<std::uint64_t>(kBodies / 2));
  EXPECT_LE(stats->body_bytes_peak.load(), limits.body_budget_bytes);
  for (int i = 0; i < kBodies / 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(clients[i]->readable(0));
    clients[i]->send("0\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answers = clients[i]->read_to_close();
    EXPECT_EQ(status_of(answers), 200) << answers.substr(0, 200);
    const std::size_t whole = i == 0 ? kFirstPiece + kRestOfTheFirst : kFirstPiece;
    EXPECT_NE(answers.find("got " + std::to_string(whole)), std::string::npos) << answers;
  }
  EXPECT_TRUE(eventually([&] { return stats->body_bytes.load() == 0; }));
  EXPECT_EQ(handled->load(), kBodies / 2);
  // A body declared larger than the whole budget could never fit: 413
  // from the head, though the route takes more.
  RawClient large(port);
  large.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limits.body_budget_bytes + 1) +
             "\r\n\r\n");
  EXPECT_EQ(status_of(large.read_head()), 413);
}

// Half a body sent fast earns, at the minimum rate, credit for a long
// wait; the body that then stops is dropped once no byte has come for the
// idle time, not at the end of that credit (16 MiB once held a connection
// for the whole 300 s deadline).
TEST_F(Hostile, ABodyThatStopsIsDroppedWhateverItsRateEarned) {
  Limits limits;
  limits.body_timeout = std::chrono::seconds(300);
  limits.body_idle_timeout = std::chrono::milliseconds(300);
  start(limits);
  RawClient c(port);
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n" + std::string(1024 * 1024, 'h')));
  EXPECT_TRUE(eventually([&] { return stats->deadline_drops.load() == 1 && stats->open.load() == 0; }));
  EXPECT_EQ(handled->load(), 0);
  still_serving();
}

// 5,000 connections that never send a byte, then close: what they held is
// handed back to the system. The trim once counted buffer bytes alone, so
// that connections which read nothing never called for one.
TEST_F(Hostile, IdleConnectionsThatCloseHandTheirMemoryBack) {
  constexpr int kIdle = 5000;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Both ends of each connection are in this process.
  if (limit.rlim_cur < 2 * kIdle + 256) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;
  start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  ASSERT_TRUE(eventually([&] { return stats->open.load() == kIdle; }, std::chrono::seconds(60)));
  EXPECT_EQ(stats->trims.load(), 0u);
  idle.clear();
  ASSERT_TRUE(eventually([&] { return stats->open.load() == 0; }, std::chrono::seconds(60)));
  EXPECT_TRUE(eventually([&] { return stats->trims.load() >= 1; }));
}

}  // namespace
