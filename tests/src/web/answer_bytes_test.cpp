// The bytes of the server's answers, head and body, exactly as a client
// receives them: status line, the handler's headers in their order (values
// trimmed, repeated names kept together), the connection and length fields
// the server adds, and bodies of their own or shared, small or large.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <deque>

#include <gtest/gtest.h>

#include "src/app/router.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "src/web/static_body.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/server_thread.hpp"

namespace {

namespace asio = boost::asio;
using namespace velk::web;
using velk::testing::RawClient;

// More than the loopback socket takes at once.
constexpr std::size_t kLargeBodyBytes = 4 * 1024 * 1024;

// Around one and more pieces of 64 KiB, shared (even) or the answer's own
// (odd); each also shared and sent from a file ("/filed-").
constexpr std::size_t kSizedBodies[] = {65400, 65535, 65536, 65537, 131073, 147552, 300001};

const std::string& large_body() {
  static const std::string body = [] {
    std::string s(kLargeBodyBytes, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return body;
}

asio::awaitable<Response> answer_with(Response res) { co_return res; }

// A shared body also held in a file, as the server sends the larger
// client files.
Response filed(std::string_view bytes) {
  static std::deque<velk::web::static_body::MemoryFile> files;
  files.emplace_back(bytes);
  Response res;
  res.share_body(bytes);
  res.shared->file = files.back().fd();
  return res;
}

Handler fixed(Response res) {
  return [res](Request) { return answer_with(res); };
}

Response with_headers(int status, Headers headers, std::string body) {
  Response res;
  res.status = status;
  res.headers = std::move(headers);
  res.body = std::move(body);
  return res;
}

// True once the server's end of `c` takes no more bytes while less than
// `answer_bytes` has reached the two sockets: the server's write waits on the
// reader, with the rest of the answer still in its hands.
bool writer_waits(const RawClient& c, std::size_t answer_bytes) {
  const int server = c.server_end();
  if (server < 0) return false;
  pollfd writable{server, POLLOUT, 0};
  if (::poll(&writable, 1, 0) != 0) return false;
  int unsent = 0, unread = 0;
  if (::ioctl(server, SIOCOUTQ, &unsent) != 0 || ::ioctl(c.fd(), FIONREAD, &unread) != 0) return false;
  return static_cast<std::size_t>(unsent) + static_cast<std::size_t>(unread) < answer_bytes;
}

struct AnswerBytes : ::testing::Test {
  std::uint16_t port = 0;
  velk::testing::ServerThread server;  // last: it stops before the rest goes

  void SetUp() override {
    Router r;
    r.route("/plain", "GET", fixed(with_headers(200, {{"content-type", "text/plain"}, {"x-padded", " \t v 1 \t "}}, "ok")));
    r.route("/empty", "GET", fixed(with_headers(200, {}, "")));
    r.route("/repeated", "GET", fixed(with_headers(200, {{"a", "1"}, {"b", "2"}, {"A", "3"}}, "r")));
    r.route("/own-length", "GET", fixed(with_headers(200, {{"content-length", "999"}, {"x-after", "1"}}, "ab")));
    r.route("/own-connection", "GET", fixed(with_headers(200, {{"connection", "upgrade"}}, "c")));
    r.route("/unavailable", "GET", fixed(with_headers(503, {{"x-t", "1"}}, "t")));
    r.route("/no-content", "GET", fixed(with_headers(204, {{"x-n", "1"}}, "")));
    Response shared;
    shared.headers = {{"content-type", "text/css"}, {"cache-control", "public"}};
    shared.share_body("body{}");
    r.route("/shared", "GET", fixed(shared));
    Response large;
    large.share_body(large_body());
    r.route("/large", "GET", fixed(large));
    // Bodies around the size the server writes at most per system call.
    for (const std::size_t n : kSizedBodies) {
      Response sized;
      if (n % 2 == 0) {
        sized.share_body(std::string_view(large_body()).substr(0, n));
      } else {
        sized.body = large_body().substr(0, n);
      }
      r.route("/sized-" + std::to_string(n), "GET", fixed(sized));
      r.route("/filed-" + std::to_string(n), "GET", fixed(filed(std::string_view(large_body()).substr(0, n))));
    }
    r.route("/large-filed", "GET", fixed(filed(large_body())));
    port = server.start(velk::app::router::wrap(std::move(r), {}));
    ASSERT_NE(port, 0);
  }

  // The whole answer to one request sent alone on a connection the
  // request asks to close (or that closes by its version's default).
  std::string exchange(const std::string& request) {
    RawClient c(port);
    EXPECT_TRUE(c.connected());
    c.send(request);
    return c.read_to_close();
  }
};

TEST_F(AnswerBytes, HeadsAreWrittenExactly) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::string close = " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"GET /plain" + close,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-padded: v 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"GET /plain HTTP/1.0\r\nHost: x\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nx-padded: v 1\r\nContent-Length: 2\r\n\r\nok"},
      {"HEAD /plain" + close,
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-padded: v 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"},
      {"GET /empty" + close, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET /nowhere" + close, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET /repeated" + close, "HTTP/1.1 200 OK\r\na: 1\r\nA: 3\r\nb: 2\r\nConnection: close\r\nContent-Length: 1\r\n\r\nr"},
      {"GET /own-length" + close,
       "HTTP/1.1 200 OK\r\nx-after: 1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab"},
      {"GET /own-connection" + close, "HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\nContent-Length: 1\r\n\r\nc"},
      {"GET /unavailable" + close,
       "HTTP/1.1 503 Service Unavailable\r\nx-t: 1\r\nConnection: close\r\nContent-Length: 1\r\n\r\nt"},
      {"GET /no-content" + close, "HTTP/1.1 204 No Content\r\nx-n: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET /shared" + close,
       "HTTP/1.1 200 OK\r\ncontent-type: text/css\r\ncache-control: public\r\nConnection: close\r\nContent-Length: "
       "6\r\n\r\nbody{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(AnswerBytes, KeptAliveConnectionsCarryAnswersBackToBack) {
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  c.send("GET /shared HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
         "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.read_to_close(),
            "HTTP/1.1 200 OK\r\ncontent-type: text/css\r\ncache-control: public\r\nContent-Length: 6\r\n\r\nbody{}"
            "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\nx-padded: v 1\r\nConnection: keep-alive\r\nContent-Length: "
            "2\r\n\r\nok"
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// From memory, or from a file as far as the socket takes it and then from
// memory.
TEST_F(AnswerBytes, ALargeBodyReachesALateReaderWhole) {
  for (const std::string path : {"/large", "/large-filed"}) {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(kLargeBodyBytes) + "\r\n\r\n";
    // Read only once the socket is full, so that the answer goes out in parts.
    ASSERT_TRUE(velk::testing::eventually([&] { return writer_waits(c, head.size() + kLargeBodyBytes); })) << path;
    const std::string answer = c.read_to_close();
    ASSERT_EQ(answer.size(), head.size() + kLargeBodyBytes) << path;
    EXPECT_EQ(answer.substr(0, head.size()), head) << path;
    EXPECT_TRUE(answer.compare(head.size(), kLargeBodyBytes, large_body()) == 0) << path;
  }
}

TEST_F(AnswerBytes, LargeBodiesReachAPromptReaderWholeAndInOrder) {
  for (const std::string kind : {"/sized-", "/filed-"}) {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    std::string requests;
    std::string expected;
    for (const std::size_t n : kSizedBodies) {
      requests += "GET " + kind + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      expected += "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + large_body().substr(0, n);
    }
    requests += "HEAD " + kind + "147552 HTTP/1.1\r\nHost: x\r\n\r\nGET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    expected += "HTTP/1.1 200 OK\r\nContent-Length: 147552\r\n\r\n";
    expected += "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    c.send(requests);
    const std::string answer = c.read_to_close();
    ASSERT_EQ(answer.size(), expected.size()) << kind;
    EXPECT_TRUE(answer == expected) << kind;
  }
}

// A peer gone while a body goes out from a file, before or during it: the
// write fails (sending from a file raises no signal that would end the
// process), and the server goes on.
TEST_F(AnswerBytes, APeerGoneDuringABodyFromAFileLeavesTheServerServing) {
  const auto reset = [](RawClient& c) {
    const linger abort{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    c.close();
  };
  for (int i = 0; i < 5; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("GET /large-filed HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(velk::testing::eventually([&] { return writer_waits(c, kLargeBodyBytes); }));
    reset(c);
  }
  for (int i = 0; i < 20; ++i) {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send("GET /filed-300001 HTTP/1.1\r\nHost: x\r\n\r\n");
    reset(c);
  }
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[1]);
  const velk::web::static_body::MemoryFile file("bytes");
  off_t offset = 0;
  EXPECT_EQ(::sendfile(ends[0], file.fd(), &offset, 5), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[0]);
  EXPECT_EQ(exchange("GET /shared HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
