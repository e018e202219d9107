/*
 * Drives the HTTP client against a scripted server in the same process, covering cookies,
 * redirects, credentials, size and time limits, TLS and concurrency. A test scripts answers by
 * host, method and path, sends requests through the fixture, then inspects both the result and
 * what the server recorded. Made-up hosts such as a.test reach that server through the client
 * options it supplies. Client coroutines run on the fixture's io_context, which makes progress
 * only while a test is running it.
 */
#include "src/http/client.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/http/url.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/rendezvous.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using velk::fakes::FakeServer;
using velk::fakes::Recorded;
using velk::fakes::Script;
using velk::http::Client;
using velk::http::ClientOptions;
using velk::http::ErrorKind;
using velk::http::RedirectAction;
using velk::http::RedirectPolicy;
using velk::http::Request;

// The io_context is declared first, so it is destroyed last, after the fake server. Clients are
// made inside each test and refer to this io_context, so they must not outlive the fixture.
struct ClientTest : ::testing::Test {
  asio::io_context io;
  FakeServer fake;

  // The caller's options pass through the fake, which adds what a client needs to reach it and
  // accept its certificate. TlsIsCheckedAndHttpsOnlyRefusesHttp shows a client without them being
  // turned away.
  Client client(ClientOptions options = {}) { return Client(io, fake.client_options(std::move(options))); }
  // The coroutine is run to its result before this returns, so a temporary client, as in
  // send(client(), r), lives long enough.
  auto send(const Client& c, Request r) { return velk::fakes::run(io, c.send(std::move(r))); }
  auto get(const Client& c, std::string url) {
    Request r;
    r.url = std::move(url);
    return send(c, std::move(r));
  }
};

TEST_F(ClientTest, JarCarriesCookiesAcrossARedirectChain) {
  fake.answer("a.test", "GET", "/start",
              {302, {{"Set-Cookie", "first=1; Path=/"}, {"Location", "/next?x=1"}}, ""});
  fake.answer("a.test", "GET", "/next",
              {302, {{"Set-Cookie", "second=2; Domain=vazu.test"}, {"Location", "https://b.test/final"}}, ""});
  fake.route("a.test", "GET", "/never", [](const Recorded&) { return Script{}; });
  fake.answer("b.test", "GET", "/final", {200, {{"Set-Cookie", "third=3"}}, "landed"});

  ClientOptions o;
  // The jar is held by shared pointer, so the test can still read what the client stored in it.
  o.cookies = std::make_shared<velk::http::CookieJar>();
  auto c = client(o);
  auto r = get(c, "https://a.test/start");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->url, "https://b.test/final");
  EXPECT_EQ(r->body, "landed");

  auto next = fake.requests_to("a.test", "/next");
  ASSERT_EQ(next.size(), 1u);
  // The route was registered as "/next" and still matched: routes go by path alone, while target
  // keeps the query.
  EXPECT_EQ(next[0].target, "/next?x=1");
  EXPECT_EQ(next[0].header("Cookie"), "first=1");
  EXPECT_EQ(next[0].header("User-Agent"), velk::http::kBrowserUserAgent);
  // A cookie for a domain the host is not in is refused; a.test's stay home.
  EXPECT_EQ(fake.requests_to("b.test", "/final")[0].header("Cookie"), "");
  EXPECT_EQ(o.cookies->header_for("https://b.test/"), "third=3");
  EXPECT_EQ(o.cookies->header_for("https://a.test/"), "first=1");
}

TEST_F(ClientTest, LimitedRedirectsLandAtTheLimitAndFailBeyond) {
  // Page /n sends the client on to /n+1 until /3 answers 200, so a start at /0 needs exactly three
  // hops. A limit of 3 therefore lands, and a limit of 2 fails on the third redirect.
  fake.route("a.test", "GET", "*", [](const Recorded& r) {
    int n = std::stoi(r.path.substr(1));
    return n < 3 ? Script{302, {{"Location", "/" + std::to_string(n + 1)}}, ""} : Script{200, {}, "end"};
  });
  ClientOptions three;
  three.redirects = RedirectPolicy::limited(3);
  auto ok = get(client(three), "https://a.test/0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "end");

  ClientOptions two;
  two.redirects = RedirectPolicy::limited(2);
  auto refused = get(client(two), "https://a.test/0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::TooManyRedirects);

  // With redirects off, the 302 is an ordinary successful result with its Location as sent, not a
  // TooManyRedirects error.
  auto none = get(client({.redirects = RedirectPolicy::none()}), "https://a.test/0");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 302);
  EXPECT_EQ(none->header("location"), "/1");
}

TEST_F(ClientTest, PredicateHandsARefusedHopBack) {
  fake.answer("a.test", "GET", "/go", {302, {{"Location", "https://b.test/elsewhere"}}, ""});
  std::vector<std::string> seen;
  ClientOptions o;
  // The predicate gets the URLs requested so far and the one proposed next. Stop is not an error:
  // the client returns the 302 itself, and b.test is never contacted.
  o.redirects = RedirectPolicy::custom([&](const std::vector<std::string>& chain, const std::string& next) {
    seen = chain;
    return next.starts_with("https://a.test/") ? RedirectAction::Follow : RedirectAction::Stop;
  });
  auto r = get(client(o), "https://a.test/go");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "https://b.test/elsewhere");
  EXPECT_EQ(seen, std::vector<std::string>{"https://a.test/go"});
  EXPECT_TRUE(fake.requests_to("b.test", "/elsewhere").empty());
}

TEST_F(ClientTest, ACallersCookieHeaderStaysOnItsHost) {
  // The chain covers three kinds of hop in turn: within a.test, out to b.test, and back to a.test.
  fake.answer("a.test", "GET", "/one", {302, {{"Location", "/two"}}, ""});
  fake.answer("a.test", "GET", "/two", {302, {{"Location", "https://b.test/three"}}, ""});
  fake.answer("b.test", "GET", "/three", {302, {{"Location", "https://a.test/four"}}, ""});
  fake.answer("a.test", "GET", "/four", {200, {}, "ok"});
  Request r;
  r.url = "https://a.test/one";
  r.headers.emplace_back("Cookie", "ASPSESSION=secret");
  auto res = send(client(), r);
  ASSERT_TRUE(res);
  EXPECT_EQ(fake.requests_to("a.test", "/two")[0].header("Cookie"), "ASPSESSION=secret");
  EXPECT_EQ(fake.requests_to("b.test", "/three")[0].header("Cookie"), "");
  // Once it has left its host, it is not sent again, even on the way back.
  EXPECT_EQ(fake.requests_to("a.test", "/four")[0].header("Cookie"), "");
}

TEST_F(ClientTest, PostRedirectBecomesGetAndBearerStaysOnItsHost) {
  fake.answer("a.test", "POST", "/form", {302, {{"Location", "https://b.test/after"}}, ""});
  fake.answer("b.test", "GET", "/after", {200, {}, "ok"});
  Request r;
  r.method = "POST";
  r.url = "https://a.test/form";
  // A space is sent as '+', other special bytes as %XX. The '&', '=' and '+' inside a value must
  // be escaped, or the server would read them as separators or a space; "a&b=c+" goes out as
  // a%26b%3Dc%2B.
  r.form = {{"user_idp", "https://idp.test/idp"}, {"Select", "Select"}, {"é t", "a&b=c+"}};
  r.bearer = "secret-token";
  auto res = send(client(), r);
  ASSERT_TRUE(res);
  auto posted = fake.requests_to("a.test", "/form")[0];
  EXPECT_EQ(posted.body, "user_idp=https%3A%2F%2Fidp.test%2Fidp&Select=Select&%C3%A9+t=a%26b%3Dc%2B");
  EXPECT_EQ(posted.form, r.form);
  EXPECT_EQ(posted.header("Authorization"), "Bearer secret-token");
  auto after = fake.requests_to("b.test", "/after")[0];
  EXPECT_EQ(after.method, "GET");
  EXPECT_EQ(after.header("Authorization"), "");
}

TEST_F(ClientTest, BodyCapStopsAnOversizedChunkedAnswer) {
  // A chunked answer does not announce its length, so the cap has to be applied to the bytes as
  // they arrive.
  fake.answer("a.test", "GET", "/big", {200, {}, std::string(100'000, 'x'), 0ms, false, true});
  fake.answer("a.test", "GET", "/fits", {200, {}, std::string(10'000, 'y'), 0ms, false, true});
  Request big;
  big.url = "https://a.test/big";
  big.body_cap = 10'000;
  auto r = send(client(), big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::BodyTooLarge);
  // The cap is inclusive: a body of exactly 10,000 bytes passes under a cap of 10,000.
  Request fits = big;
  fits.url = "https://a.test/fits";
  auto f = send(client(), fits);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body.size(), 10'000u);
}

TEST_F(ClientTest, TotalAndConnectTimeoutsFire) {
  // The answer is held back for 5000 ms, well past the 300 ms allowed for the whole request.
  fake.answer("a.test", "GET", "/slow", {200, {}, "late", 5000ms});
  auto slow = get(client({.total_timeout = 300ms}), "https://a.test/slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::Timeout);

  // A listener that never answers the TLS handshake: the connect phase times out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname()
  // reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough for the kernel to complete TCP connections into the backlog. Nothing calls
  // accept(), so the client connects and then waits in the TLS handshake.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ClientOptions o = fake.client_options();
  // The entry under the empty key applies to a.test although it does not name it; this one
  // replaces the route to the fake server.
  o.connect_to[""] = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The two limits are far apart on purpose: the test demands an end within 5 s, so a failure
  // caused by the 10 s total limit would not pass for a connect timeout.
  o.connect_timeout = 200ms;
  o.total_timeout = 10s;
  Client silent(io, o);
  const auto started = std::chrono::steady_clock::now();
  auto r = velk::fakes::run(io, silent.get("https://a.test/"));
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(ClientTest, TlsIsCheckedAndHttpsOnlyRefusesHttp) {
  fake.answer("a.test", "GET", "/", {200, {}, "hi"});
  ClientOptions untrusted;
  // This reaches the same fake server but leaves out the rest of the fake's options, so the
  // connection gets through and the certificate check is what fails.
  untrusted.connect_to[""] = "127.0.0.1:" + std::to_string(fake.port());
  auto r = velk::fakes::run(io, Client(io, untrusted).get("https://a.test/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Tls);

  // The URL's scheme is refused under its own error kind, so a caller can tell it from a malformed
  // URL.
  auto insecure = get(client({.https_only = true}), "http://a.test/");
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().kind, ErrorKind::InsecureUrl);
  auto bad = get(client(), "not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidUrl);
}

TEST_F(ClientTest, ManyConcurrentRequestsOnOneEventLoopThread) {
  // Each answer waits until more than 8 requests are in the server at once,
  // however slowly they arrive (a bound keeps a fault from hanging the test).
  auto gate = std::make_shared<velk::testing::Rendezvous>(9);
  fake.route("a.test", "GET", "*", [gate](const Recorded& r) {
    gate->arrive_and_wait(60s);
    // Echoing the target lets each coroutine check that it got its own answer and not that of a
    // request running beside it.
    return Script{200, {}, r.target};
  });
  auto c = client();
  constexpr int kRequests = 64;
  int done = 0;
  for (int i = 0; i < kRequests; ++i) {
    // The coroutines hold c and done by reference, which is sound because io.run() below returns
    // only when they have finished. The index is copied, since the loop moves on before they
    // start. The count needs no lock: they all resume on the one thread that runs io.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await c.get("https://a.test/n/" + std::to_string(i));
          if (r && r->body == "/n/" + std::to_string(i)) ++done;
        },
        asio::detached);
  }
  // An io_context that has run out of work stays stopped, and run() would then return at once;
  // restart() clears that state.
  io.restart();
  io.run();
  EXPECT_EQ(done, kRequests);
  EXPECT_GT(fake.max_in_flight(), 8u);
}

TEST_F(ClientTest, MultipartAndStatusLines) {
  fake.answer("a.test", "POST", "/upload", {201, {}, ""});
  Request r;
  r.method = "POST";
  r.url = "https://a.test/upload";
  // The second part has no filename or content type, so it travels as a plain form field beside
  // the file.
  r.multipart = {{"file", "PDFDATA", "fiche.pdf", "application/pdf"}, {"ue", "MA101", "", ""}};
  auto res = send(client(), r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  auto up = fake.requests_to("a.test", "/upload")[0];
  EXPECT_NE(up.header("Content-Type").find("multipart/form-data"), std::string::npos);
  ASSERT_EQ(up.parts.size(), 2u);
  // Parts are told apart by name, so the test does not depend on the order in which they arrive.
  for (const auto& part : up.parts) {
    if (part.name == "file") {
      EXPECT_EQ(part.filename, "fiche.pdf");
      EXPECT_EQ(part.content_type, "application/pdf");
      EXPECT_EQ(part.content, "PDFDATA");
    } else {
      EXPECT_EQ(part.content, "MA101");
    }
  }
  EXPECT_EQ(velk::http::status_line(500), "500 Internal Server Error");
  EXPECT_EQ(velk::http::status_line(302), "302 Found");
  // A code without a known reason phrase gives the bare number, with no trailing space.
  EXPECT_EQ(velk::http::status_line(599), "599");
  // The base's last segment and query are dropped, leaving /x/; ".." then climbs to the root,
  // which gives /z.
  EXPECT_EQ(velk::http::resolve_url("https://a.test/x/y?q", "../z"), "https://a.test/z");
}

}  // namespace
