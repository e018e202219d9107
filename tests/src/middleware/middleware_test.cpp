// The whole middleware stack around a small router, served on loopback and
// called with the real HTTP client.
#include "src/middleware/middleware.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <regex>
#include <set>

#include <sodium.h>

#include "src/middleware/compression.hpp"
#include "src/middleware/csp.hpp"
#include "src/http/client.hpp"
#include "src/support/log.hpp"
#include "src/context/request_helpers.hpp"
#include "src/middleware/timing.hpp"
#include "src/support/random_id.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using velk::web::Request;
using velk::web::Response;

// Sent by call() in the x-velk-local header. The guard test also cuts off its first character and
// swaps it for another value of the same 32 characters, so both a shorter and an equally long
// mismatch are tried.
constexpr std::string_view kLocalToken = "0123456789abcdef0123456789abcdef";
// The token stored for session sid-t. Its length of 22 matters to the write test, which keeps the
// first 21 characters and changes the last.
constexpr std::string_view kCsrfToken = "q83vEjRWeJq8BCdFZ4mrzQ";
// 4002 bytes, two brackets around 4000 digits. It must stay large and repetitive, because the
// compression test expects each accepted codec to be applied to it and the decoded body to match
// it exactly.
const std::string kLargeJson = "[" + std::string(4000, '1') + "]";

// What the handlers saw, read by the tests after each call.
struct Seen {
  // Written by ok alone. After a call to another route it still holds the value from the last ok
  // call.
  std::optional<std::string> nonce;
  // start() copies this into the stack's settings. The foreground test relies on both copies
  // sharing their counts: the stack opens a mark through its copy and the handler reads it through
  // this one.
  velk::context::pass_priority::PassPriority lanes;
  // The calls of user "u-t" running while the last handler ran.
  std::uint32_t in_flight_during_handler = 0;
};
// The handlers are free functions with no access to the fixture, so they reach its Seen through
// this pointer. ok dereferences it unchecked, which holds only while a MiddlewareTest lives.
Seen* seen = nullptr;

asio::awaitable<Response> ok(Request request) {
  seen->nonce = request.nonce;
  // u-t is the name the user_id callback in start() makes of session sid-t. A user without a
  // record reads as 0 here, so tests ask lanes directly when they must tell no record from an idle
  // one.
  auto traffic = seen->lanes.traffic("u-t");
  seen->in_flight_during_handler = traffic ? traffic->in_flight : 0;
  co_return velk::web::text(200, "ok");
}
// Sets one header for each of three layers, so a test can see which values the stack overwrites
// and which it leaves alone.
asio::awaitable<Response> own_headers(Request) {
  Response r = velk::web::text(200, "ok");
  r.set_header("content-security-policy", "default-src *");
  r.set_header("server-timing", "mine");
  r.set_header("cache-control", "public, max-age=60");
  co_return r;
}
// Both strings are taken by value so that they live in the coroutine frame. The route lambdas pass
// temporaries, and an awaitable starts only when awaited, by which time references to them would
// dangle.
asio::awaitable<Response> body_of(std::string type, std::string body) {
  Response r;
  r.headers.emplace_back("content-type", std::move(type));
  r.body = std::move(body);
  co_return r;
}
asio::awaitable<Response> events(Request) {
  // Counts the pieces still to send. It is shared because the stream callback outlives this
  // coroutine, and copies of the callback have to count down together.
  auto left = std::make_shared<int>(2);
  Response r;
  r.headers.emplace_back("content-type", "text/event-stream");
  // Each call gives one piece, and nullopt ends the body. Starting from 2, the calls give a piece,
  // a piece, then the end.
  r.stream = [left]() -> asio::awaitable<std::optional<std::string>> {
    if (*left == 0) co_return std::nullopt;
    --*left;
    co_return "data: " + std::string(100, 'x') + "\n\n";
  };
  co_return r;
}

// Server and client share one io_context, so the run() inside call() drives both sides. The
// constructor makes state visible to the handlers; a test then calls start() before its first
// call(), because base and port are filled in there.
struct MiddlewareTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<velk::web::Router> router = std::make_shared<velk::web::Router>();
  // Redirects are not followed, so a test sees the status the stack itself sent.
  velk::http::Client client{io, {.redirects = velk::http::RedirectPolicy::none()}};
  std::string base;
  std::uint16_t port = 0;
  Seen state;
  // Session id -> its stored cross-site token.
  std::map<std::string, std::string> sessions{{"sid-t", std::string(kCsrfToken)}, {"sid-empty", ""}};
  // Raised each time the stack asks for a stored cross-site token, so a test can prove that it did
  // not ask.
  int session_reads = 0;

  MiddlewareTest() { seen = &state; }
  ~MiddlewareTest() override { seen = nullptr; }

  // Builds the routes, the stack and the listening server. A local_token of nullopt leaves the
  // guard out, while an empty string keeps it and matches nothing. The ASSERT inside ends only
  // this function, so after a failed bind the test goes on with an empty base.
  void start(std::optional<std::string> local_token = std::string(kLocalToken),
             std::optional<std::string> analytics = std::nullopt) {
    router->route("/planning", "GET", ok)
        .route("/api/whoami", "GET", ok)
        .route("/api/own", "GET", own_headers)
        .route("/api/write", "POST", ok)
        .route("/api/write", "DELETE", ok)
        .route("/api/write", "PATCH", ok)
        .route("/api/write", "PURGE", ok)
        .route("/api/sync/ingest", "POST", ok)
        .route("/api/internal/signal-outbox", "POST", ok)
        .route("/auth/login-stream", "POST", ok)
        .route("/auth/logout", "GET", ok)
        .route("/auth/logout/", "GET", ok)
        .route("/sw.js", "GET", ok)
        .route("/small", "GET", [](Request) { return body_of("application/json", std::string(20, '1')); })
        .route("/large", "GET", [](Request) { return body_of("application/json", kLargeJson); })
        .route("/png", "GET", [](Request) { return body_of("image/png", std::string(500, 'p')); })
        .route("/svg", "GET", [](Request) { return body_of("image/svg+xml", "<svg>" + std::string(500, ' ') + "</svg>"); })
        .route("/events", "GET", events)
        .mount("/static", ok);
    velk::middleware::StackSettings settings;
    settings.local_token = std::move(local_token);
    settings.origins.analytics = std::move(analytics);
    settings.lanes = state.lanes;
    // Gives three kinds of answer: nullopt without a known session, the stored token for sid-t,
    // and an empty string for sid-empty. The write test expects the first to pass and the last to
    // be refused, so the two must stay distinct.
    settings.csrf_token = [this](velk::web::Request& request) -> asio::awaitable<std::optional<std::string>> {
      ++session_reads;
      std::optional<std::string> token;
      if (auto id = velk::context::get_session_id(request.headers); id && sessions.contains(*id)) token = sessions.at(*id);
      co_return token;
    };
    settings.user_id = [this](velk::web::Request& request) -> asio::awaitable<std::optional<std::string>> {
      std::optional<std::string> user;
      // Drops the four characters of "sid-", so sid-t becomes u-t. A new session id needs at least
      // four characters, or substr throws.
      if (auto id = velk::context::get_session_id(request.headers); id && sessions.contains(*id)) user = "u-" + id->substr(4);
      co_return user;
    };
    auto app = std::make_shared<velk::web::App>();
    // The callbacks hold their own reference to the router, so it lives as long as they do.
    app->body_limit = [r = router](std::string_view m, std::string_view p) { return r->body_limit(m, p); };
    app->handle = velk::middleware::stack([r = router](Request req) { return r->dispatch(std::move(req)); },
                                          std::move(settings));
    // Port 0 lets the system choose a free port, which is why the base address is put together
    // only after the bind.
    auto bound = velk::web::serve(io, "127.0.0.1", 0, app);
    ASSERT_TRUE(bound);
    port = bound->port;
    base = "http://127.0.0.1:" + std::to_string(port);
  }

  // Sends one request and waits for its answer. The local token is appended after the given
  // headers, so a test that wants its own x-velk-local, or none, goes through bare(). A transport
  // error is recorded as a failure and yields a default Response, which lets the caller's checks
  // go on.
  velk::http::Response call(std::string method, std::string path, velk::http::Headers headers = {},
                            bool with_token = true) {
    velk::http::Request r;
    r.method = std::move(method);
    r.url = base + path;
    r.headers = std::move(headers);
    if (with_token) r.headers.emplace_back("x-velk-local", std::string(kLocalToken));
    // Methods other than GET and HEAD carry a body that is present but empty.
    if (r.method != "GET" && r.method != "HEAD") r.body = "";
    auto task = client.send(std::move(r));
    auto out = velk::fakes::run(io, std::move(task));
    if (!out) {
      ADD_FAILURE() << path << ": " << out.error().message;
      return {};
    }
    return std::move(*out);
  }
  velk::http::Response bare(std::string method, std::string path, velk::http::Headers headers = {}) {
    return call(std::move(method), std::move(path), std::move(headers), false);
  }
};

// The full policy text, for exact comparison. The analytics origin goes in twice, after the nonce
// in script-src and after the hub in connect-src, each time with a leading space; an empty one
// adds nothing, not even the space.
std::string expected_csp(std::string_view nonce, std::string_view analytics = "") {
  std::string extra = analytics.empty() ? "" : " " + std::string(analytics);
  return "default-src 'self'; script-src 'self' 'nonce-" + std::string(nonce) + "'" + extra +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: https://*.tile.openstreetmap.org; font-src 'self' "
         "data:; connect-src 'self' https://hub.ecole.example" +
         extra + "; frame-ancestors 'none'; form-action 'self'; base-uri 'self'; object-src 'none'";
}

TEST_F(MiddlewareTest, LocalTokenGuardsOnlyTheApi) {
  start();
  // The guard covers the bare /api too and refuses before routing: with the token, the same path
  // gets the router's 404 below.
  auto refused = bare("GET", "/api");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "");
  // This refusal is a bare status. None of the headers that the other layers add may appear on it.
  for (auto name : {"server-timing", "content-security-policy", "cache-control", "x-content-type-options",
                    "content-type"}) {
    EXPECT_FALSE(refused.header(name)) << name;
  }
  auto through = call("GET", "/api");
  EXPECT_EQ(through.status, 404);
  EXPECT_FALSE(through.header("cache-control"));  // the bare "/api" is no API call for the policy

  const std::string token(kLocalToken);
  const std::string wrong = "ffffffffffffffffffffffffffffffff";
  struct Case {
    velk::http::Headers headers;
    int status;
  };
  // Header and cookie are alternatives: a match in either one is enough, even beside a wrong value
  // in the other. Several cookie headers are all searched, and one with non-ASCII bytes does not
  // spoil the next. Among cookies of the same name the first decides, so wrong followed by right
  // gives 403. The header name ignores case, the cookie name does not.
  const Case cases[] = {
      {{{"x-velk-local", token}, {"cookie", "velk_local=" + wrong}}, 200},
      {{{"x-velk-local", wrong}, {"cookie", "a=1; velk_local=" + token + "; b=2"}}, 200},
      {{{"cookie", "a=1"}, {"cookie", "velk_local=" + token}}, 200},
      {{{"cookie", "caf\xc3\xa9=1"}, {"cookie", "velk_local=" + token}}, 200},
      {{{"cookie", "velk_local="}}, 403},
      {{{"cookie", "velk_local=" + wrong + "; velk_local=" + token}}, 403},
      {{{"x-velk-local", token}, {"cookie", "velk_local=" + wrong + "; velk_local=" + token}}, 200},
      {{{"x-velk-local", token.substr(1)}}, 403},
      {{{"X-Velk-Local", token}}, 200},
      {{{"cookie", "VELK_LOCAL=" + token}}, 403},
      {{}, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bare("GET", "/api/whoami", c.headers).status, c.status)
        << (c.headers.empty() ? "" : c.headers.front().second);
  }
  // Pages, the service worker and static files load without the token.
  for (auto path : {"/planning", "/sw.js", "/static/style.css", "/static/img/a.png"}) {
    EXPECT_EQ(bare("GET", path).status, 200) << path;
  }
  EXPECT_EQ(bare("POST", "/auth/login-stream").status, 200);
  // 404 comes from the router, not the guard: /apix merely starts with the same letters and is not
  // below /api.
  EXPECT_EQ(bare("GET", "/apix").status, 404);
}

TEST_F(MiddlewareTest, AnEmptyLocalTokenRefusesEveryApiCall) {
  start(std::string());
  // The presented values equal the configured empty token, so a plain comparison would let this
  // call through. The guard has to treat an empty token as one that nothing matches.
  EXPECT_EQ(bare("GET", "/api/whoami", {{"x-velk-local", ""}, {"cookie", "velk_local="}}).status, 403);
  EXPECT_EQ(bare("GET", "/planning").status, 200);
}

TEST_F(MiddlewareTest, HostedStackHasNoTokenGuard) {
  start(std::nullopt);
  EXPECT_EQ(bare("GET", "/api/whoami").status, 200);
}

TEST_F(MiddlewareTest, EveryAnswerCarriesTheSecurityHeadersWithAFreshNonce) {
  start();
  std::set<std::string> nonces;
  // Twenty rounds, so that a nonce kept from one answer to the next shows up as a smaller set at
  // the end.
  for (int i = 0; i < 20; ++i) {
    auto r = call("GET", "/planning");
    ASSERT_TRUE(state.nonce);
    const std::string nonce = *state.nonce;
    EXPECT_EQ(nonce.size(), 22u);
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[A-Za-z0-9+/]{22}"))) << nonce;
    nonces.insert(nonce);
    // The handler's nonce and the one in the header must be the same text. If they differed, the
    // browser would block the inline scripts of the page that was rendered with it.
    EXPECT_EQ(r.header("content-security-policy").value_or(""), expected_csp(nonce));
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
    EXPECT_EQ(r.header("referrer-policy").value_or(""), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.header("permissions-policy").value_or(""),
              "camera=(), microphone=(), geolocation=(), interest-cohort=()");
    // The request carries no x-forwarded-proto, so nothing says that the visitor came over HTTPS.
    EXPECT_FALSE(r.header("strict-transport-security"));
    // The cache policy applies to API calls; a page keeps whatever its handler chose, here
    // nothing.
    EXPECT_FALSE(r.header("cache-control"));
    // A duration with exactly one decimal, such as app;dur=0.3.
    EXPECT_TRUE(std::regex_match(std::string(r.header("server-timing").value_or("")),
                                 std::regex(R"(app;dur=[0-9]+\.[0-9])")));
  }
  EXPECT_EQ(nonces.size(), 20u);

  const std::string hsts = "max-age=31536000; includeSubDomains; preload";
  // The forwarded scheme is compared without regard to case. Any other value, the empty one
  // included, leaves the header out.
  EXPECT_EQ(call("GET", "/planning", {{"x-forwarded-proto", "HTTPS"}}).header("strict-transport-security").value_or(""),
            hsts);
  EXPECT_FALSE(call("GET", "/planning", {{"x-forwarded-proto", "http"}}).header("strict-transport-security"));
  EXPECT_FALSE(call("GET", "/planning", {{"x-forwarded-proto", ""}}).header("strict-transport-security"));
}

TEST_F(MiddlewareTest, AnalyticsOriginJoinsScriptAndConnectSources) {
  start(std::string(kLocalToken), "https://stats.example.org");
  auto r = call("GET", "/planning");
  ASSERT_TRUE(state.nonce);
  EXPECT_EQ(r.header("content-security-policy").value_or(""), expected_csp(*state.nonce, "https://stats.example.org"));
}

TEST_F(MiddlewareTest, AnOriginThatIsNoHeaderTextLeavesThePolicyOut) {
  // The line break would end the header and start a second one. The layer drops the whole policy
  // instead of sending part of it, while the answer and its other headers go out as usual.
  start(std::string(kLocalToken), "https://stats.example.org\r\nx-evil: 1");
  auto r = call("GET", "/planning");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("content-security-policy"));
  EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff");
}

// Identifiers are drawn many at a time: across several draws each one is
// new and keeps the version-4 and variant bits.
TEST(RandomIdentifier, EveryOneIsFreshAndAVersionFourUuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 700; ++i) {
    const std::string id = velk::support::random_id::random_uuid_base64();
    ASSERT_EQ(id.size(), 22u);
    std::array<unsigned char, 16> raw{};
    std::size_t len = 0;
    // The last nullptr makes the decoder fail unless it can use the whole text. 22 characters of 6
    // bits give 132 bits, which is 16 bytes and 4 spare bits.
    ASSERT_EQ(sodium_base642bin(raw.data(), raw.size(), id.data(), id.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
              0)
        << id;
    ASSERT_EQ(len, 16u);
    // The version is the high half of byte 6, so 0x4f gives 4.
    EXPECT_EQ(raw[6] >> 4, 4) << id;
    // The variant is the top two bits of byte 8, binary 10, so values from 0x80 to 0xbf give 2.
    EXPECT_EQ(raw[8] >> 6, 2) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 700u);
}

TEST_F(MiddlewareTest, LayersReplaceOrKeepWhatHandlersSet) {
  start();
  auto own = call("GET", "/api/own");
  EXPECT_NE(own.header("content-security-policy").value_or(""), "default-src *");
  EXPECT_TRUE(own.header("server-timing").value_or("").starts_with("app;dur="));
  // One value means the handler's "mine" was replaced and not joined by a second header.
  EXPECT_EQ(own.header_values("server-timing").size(), 1u);
  EXPECT_EQ(own.header("cache-control").value_or(""), "public, max-age=60");

  // A 404 from the router passes through the same layers as a handler's answer. With no
  // cache-control of its own it gets the default that /api/own kept out by setting one.
  auto missing = call("GET", "/api/nothing-here");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("cache-control").value_or(""), "private, no-store");
  EXPECT_TRUE(missing.header("content-security-policy"));
  EXPECT_TRUE(missing.header("server-timing"));
}

TEST_F(MiddlewareTest, ApiCallsHoldTheForegroundMarkWhileTheHandlerRuns) {
  start();
  call("GET", "/api/whoami", {{"cookie", "velk_session=sid-t"}});
  // Exactly 1: the mark is open before the handler starts and is opened once per call.
  EXPECT_EQ(state.in_flight_during_handler, 1u);
  ASSERT_TRUE(state.lanes.traffic("u-t"));
  // After the answer the count is back to 0, but the record stays and notes since when the user is
  // idle.
  EXPECT_EQ(state.lanes.traffic("u-t")->in_flight, 0u);
  EXPECT_TRUE(state.lanes.traffic("u-t")->idle_since);

  // Pages and calls without a session open no mark.
  call("GET", "/planning", {{"cookie", "velk_session=sid-t"}});
  EXPECT_EQ(state.in_flight_during_handler, 0u);
  call("GET", "/api/whoami", {{"cookie", "velk_session=nobody"}});
  EXPECT_EQ(state.in_flight_during_handler, 0u);
  // An unknown session must not leave a record behind, not even an idle one.
  EXPECT_FALSE(state.lanes.traffic("u-nobody"));
  // Reads never ask for the cross-site token.
  EXPECT_EQ(session_reads, 0);
}

TEST_F(MiddlewareTest, WritesNeedTheSessionToken) {
  start();
  const std::string token(kCsrfToken);
  // Same length and same first 21 characters, so only a comparison of the whole token tells it
  // from the right one.
  const std::string last_changed = token.substr(0, 21) + "R";
  const velk::http::Headers session = {{"cookie", "velk_session=sid-t"}};
  auto with = [&](velk::http::Headers extra) {
    velk::http::Headers h = session;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };

  EXPECT_EQ(call("POST", "/api/write", with({{"x-csrf-token", token}})).status, 200);
  EXPECT_EQ(call("PATCH", "/api/write", with({{"x-csrf-token", token}})).status, 200);
  // A wrong token on a read is ignored.
  EXPECT_EQ(call("GET", "/api/whoami", with({{"x-csrf-token", last_changed}})).status, 200);
  EXPECT_EQ(call("POST", "/api/write").status, 200);  // no session: the handler decides
  // These two endpoints take writes from a session without the token, unlike /api/write below.
  EXPECT_EQ(call("POST", "/api/sync/ingest", session).status, 200);
  EXPECT_EQ(call("POST", "/api/internal/signal-outbox", session).status, 200);

  // Opened after the accepted calls, so the count of 5 at the end covers the refusals alone: wrong
  // token, DELETE, PURGE, empty token and unreadable header.
  velk::support::log::Capture capture;
  auto wrong = call("POST", "/api/write", with({{"x-csrf-token", last_changed}}));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, "Cette page a été ouverte il y a trop longtemps. Recharge-la, puis recommence.");
  EXPECT_EQ(wrong.header("x-csrf-refused").value_or(""), "1");
  EXPECT_EQ(wrong.header("content-type").value_or(""), "text/plain; charset=utf-8");
  // Refused outside the API policy: its own "no-store", not the policy's value.
  EXPECT_EQ(wrong.header("cache-control").value_or(""), "no-store");
  EXPECT_TRUE(wrong.header("content-security-policy"));
  EXPECT_TRUE(wrong.header("server-timing"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, velk::support::log::Level::Warn);
  EXPECT_EQ(events[0].module, "velk::middleware::csrf");
  EXPECT_EQ(events[0].message, "write refused: no proof it came from a VELK page");
  // "presented" tells a token that did not match from one that never came. The token itself is not
  // logged.
  EXPECT_EQ(events[0].fields, (velk::support::log::Fields{{"method", "POST"}, {"path", "/api/write"}, {"presented", "true"}}));

  EXPECT_EQ(call("DELETE", "/api/write", session).status, 403);
  EXPECT_EQ(capture.events().back().fields.back(), (std::pair<std::string, std::string>{"presented", "false"}));
  // A method the stack does not know is treated as a write, although the router has a handler for
  // it.
  EXPECT_EQ(call("PURGE", "/api/write", session).status, 403);
  // Stored and presented token are both empty and therefore equal. The call is still refused,
  // since an empty stored token proves nothing.
  EXPECT_EQ(call("POST", "/api/write", {{"cookie", "velk_session=sid-empty"}, {"x-csrf-token", ""}}).status, 403);
  // An unreadable header counts as none.
  EXPECT_EQ(call("POST", "/api/write", with({{"x-csrf-token", token + "\xc3\xa9"}})).status, 403);
  EXPECT_EQ(capture.events().back().fields.back(), (std::pair<std::string, std::string>{"presented", "false"}));
  EXPECT_EQ(capture.events().size(), 5u);
}

TEST_F(MiddlewareTest, ProvenanceGuardsTheEndpointsBeforeASession) {
  start();
  // The port is part of an origin, and it is known only once start() has bound the server.
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string provenance = "Cette action doit partir de VELK, pas d'un autre site.";
  velk::support::log::Capture capture;

  EXPECT_EQ(bare("POST", "/auth/login-stream", {{"origin", own}}).status, 200);
  EXPECT_EQ(bare("POST", "/auth/login-stream", {{"origin", "HTTP://127.0.0.1:" + std::to_string(port)}}).status, 200);
  EXPECT_EQ(bare("POST", "/auth/login-stream").status, 200);
  // Browsers send the text "null" for an origin they withhold. It is refused, while a call with no
  // Origin header at all passes.
  auto null_origin = bare("POST", "/auth/login-stream", {{"origin", "null"}});
  EXPECT_EQ(null_origin.status, 403);
  EXPECT_EQ(null_origin.body, provenance);
  EXPECT_EQ(null_origin.header("x-csrf-refused").value_or(""), "1");
  EXPECT_EQ(bare("POST", "/auth/login-stream", {{"origin", "https://evil.example"}}).status, 403);

  // Logout is a GET, so the fetch metadata decides here. Both cross-site and same-site are
  // refused; same-origin and a missing header pass.
  auto cross = bare("GET", "/auth/logout", {{"sec-fetch-site", "cross-site"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, provenance);
  EXPECT_EQ(bare("GET", "/auth/logout", {{"sec-fetch-site", "same-site"}}).status, 403);
  EXPECT_EQ(bare("GET", "/auth/logout", {{"sec-fetch-site", "same-origin"}}).status, 200);
  EXPECT_EQ(bare("GET", "/auth/logout", {{"sec-fetch-site", "Cross-Site"}}).status, 200);
  EXPECT_EQ(bare("GET", "/auth/logout").status, 200);
  EXPECT_EQ(bare("GET", "/auth/logout/", {{"sec-fetch-site", "cross-site"}}).status, 200);
  // Unlike a write without its token, a refusal by this guard leaves no log line.
  EXPECT_TRUE(capture.events().empty());
}

struct Decoded {
  int status;
  std::string encoding;
  std::string body;
};

TEST_F(MiddlewareTest, CompressionNegotiatesEachCodec) {
  start();
  // The higher weight wins, so br at 0.8 beats gzip at 0.5 although it comes second. Identity, or
  // a sole codec with weight 0, leaves the body as it is.
  for (auto [accept, coding] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", "gzip"}, {"deflate", "deflate"}, {"br", "br"}, {"zstd", "zstd"},
           {"gzip;q=0.5, br;q=0.8", "br"}, {"identity", ""}, {"gzip;q=0", ""}}) {
    auto r = call("GET", "/large", {{"accept-encoding", accept}});
    EXPECT_EQ(r.status, 200);
    // The client decodes every one of these codings itself.
    EXPECT_EQ(r.body, kLargeJson) << accept;
    // The client leaves content-encoding in place after decoding, which is the only trace of the
    // codec that was chosen.
    EXPECT_EQ(r.header("content-encoding").value_or(""), coding) << accept;
  }
  // SVG is text despite its image/ type, so it is compressed while the PNG below is not.
  auto svg = call("GET", "/svg", {{"accept-encoding", "gzip"}});
  EXPECT_EQ(svg.header("content-encoding").value_or(""), "gzip");
  // Three reasons to leave a body alone although the client accepts several codecs: 20 bytes are
  // too few, PNG is already compressed, and an event stream has to reach the reader piece by
  // piece.
  for (auto path : {"/small", "/png", "/events"}) {
    auto r = call("GET", path, {{"accept-encoding", "gzip, br, zstd"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header("content-encoding")) << path;
  }
  // Each piece is "data: " with 6 bytes, 100 letters and 2 line breaks, so both pieces together
  // make 216.
  EXPECT_EQ(call("GET", "/events", {{"accept-encoding", "gzip"}}).body.size(), 2 * (6 + 100 + 2));
}

}  // namespace
