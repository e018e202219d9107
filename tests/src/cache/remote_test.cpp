/*
 * Drives the remote cache client against a fake HTTP service and checks both ends: the request
 * that arrives and the result the caller gets. Address tests need no server, as they only turn a
 * base and a key into a URL. The others go through the fixture, whose io context runs one call at
 * a time to completion, so the last recorded request belongs to the call just made. Failures reach
 * the caller as a miss or as an outcome, so captured log lines are the other evidence, and several
 * tests require none at all.
 */
#include "src/cache/remote.hpp"

#include <gtest/gtest.h>

#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/shared_cache.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using velk::cache::remote::LockOutcome;
using velk::cache::remote::RemoteCache;
using velk::fakes::FakeServer;
using velk::fakes::Script;
using velk::fakes::SharedCacheFake;

// Members are built in the order declared, so fake must stay above service, which is constructed
// from it. The capture lives as long as the fixture, so lines() returns everything logged since
// the test began, not just by the last call.
struct RemoteCacheTest : ::testing::Test {
  asio::io_context io;
  FakeServer fake;
  SharedCacheFake service{fake};
  velk::support::log::Capture capture;

  // The timeout is set after client_options has run, since that function fixes its own bound of 8
  // seconds. A test about silence can thus pass 300ms and finish quickly.
  RemoteCache remote(std::string base, std::string token, std::chrono::milliseconds timeout = 8s) {
    auto options = velk::cache::remote::client_options(fake.client_options());
    options.total_timeout = timeout;
    return RemoteCache(io, std::move(base), std::move(token), options);
  }
  RemoteCache remote() { return remote(service.base_url(), service.token()); }

  std::optional<std::string> get(const RemoteCache& r, std::string key) {
    return velk::fakes::run(io, r.get(std::move(key)));
  }
  void set(const RemoteCache& r, std::string key, std::string value, std::uint64_t ttl) {
    velk::fakes::run(io, r.set(std::move(key), std::move(value), ttl));
  }
  LockOutcome lock(const RemoteCache& r, std::string key, std::uint64_t ttl) {
    return velk::fakes::run(io, r.lock(std::move(key), ttl));
  }
  std::vector<std::string> lines() { return capture.lines(); }
};

TEST(RemoteCacheAddress, KeysBecomeOneEncodedSegmentBelowTheBase) {
  asio::io_context io;
  struct Case {
    std::string base, segment, key, address;
  };
  // One trailing slash of the base is absorbed, so "/api/" and "/api" both give "/api/c/k", while
  // "/api//" keeps one and gives "/api//c/k". A query or fragment stays behind the added path. The
  // key is escaped as a single segment: "/" becomes %2F and "%" becomes %25, so no key can add a
  // path level or pass for an escape. The keys "." and ".." add nothing, and an empty key leaves a
  // trailing slash.
  const Case cases[] = {
      {"https://cache.test/api/", "c", "rooms:registry", "https://cache.test/api/c/rooms:registry"},
      {"https://cache.test/api", "lock", "flight:events:1:7", "https://cache.test/api/lock/flight:events:1:7"},
      {"https://cache.test", "c", "k", "https://cache.test/c/k"},
      {"https://cache.test/", "c", "k", "https://cache.test/c/k"},
      {"https://cache.test/api//", "c", "k", "https://cache.test/api//c/k"},
      {"https://cache.test//", "c", "k", "https://cache.test//c/k"},
      {"https://cache.test/api/?v=1#top", "c", "k", "https://cache.test/api/c/k?v=1#top"},
      {"https://cache.test/api/", "c", "a/b?c#d%e f", "https://cache.test/api/c/a%2Fb%3Fc%23d%25e%20f"},
      {"https://cache.test/", "c", "caf\xC3\xA9", "https://cache.test/c/caf%C3%A9"},
      {"https://cache.test/", "c", "\"<>\\`{}\x01\x7F", "https://cache.test/c/%22%3C%3E%5C%60%7B%7D%01%7F"},
      {"https://cache.test/", "c", "@!$&'()*+,;=~", "https://cache.test/c/@!$&'()*+,;=~"},
      {"https://cache.test/", "c", "|[]^", "https://cache.test/c/%7C%5B%5D%5E"},
      {"https://cache.test/api/", "c", "", "https://cache.test/api/c/"},
      {"https://cache.test/api/", "c", ".", "https://cache.test/api/c"},
      {"https://cache.test/api/", "c", "..", "https://cache.test/api/c"},
      {"  https://cache.test/api/\n", "c", "k", "https://cache.test/api/c/k"},
      {"HTTPS://cache.test/", "c", "k", "https://cache.test/c/k"},
      {"http://127.0.0.1:8080/", "c", "k", "http://127.0.0.1:8080/c/k"},
      {"http://localhost/", "c", "k", "http://localhost/c/k"},
  };
  for (const auto& c : cases) {
    RemoteCache r(io, c.base, "t");
    EXPECT_EQ(r.url_for(c.segment, c.key), c.address) << c.base << " " << c.key;
  }
  // The short form url(key) is url_for with the segment "c", the one that holds values; locks use
  // "lock".
  RemoteCache plain(io, "https://cache.test/api/", "t");
  EXPECT_EQ(plain.url("k"), "https://cache.test/api/c/k");
}

TEST(RemoteCacheAddress, UnusableOrCleartextBasesGiveNoAddress) {
  asio::io_context io;
  for (std::string base : {"", "not a url", "cache.test/api", "mailto:ops@cache.test", "http://cache.test/api/",
                           "ftp://cache.test/", "https:///nohost"}) {
    RemoteCache r(io, base, "t");
    EXPECT_EQ(r.url("k"), std::nullopt) << base;
  }
}

TEST_F(RemoteCacheTest, ReadsOnlyA200AsAHit) {
  service.put("rooms:registry", R"({"a":1})");
  auto r = remote();
  EXPECT_EQ(get(r, "rooms:registry"), R"({"a":1})");
  auto call = service.last_call();
  EXPECT_EQ(call.method, "GET");
  EXPECT_EQ(call.authorization, "Bearer secret-token");
  EXPECT_EQ(fake.requests().back().header("User-Agent"), velk::http::kBrowserUserAgent);

  EXPECT_EQ(get(r, "absent"), std::nullopt);  // 404
  // The key exists in the service, so the miss comes from the token alone.
  EXPECT_EQ(get(remote(service.base_url(), "wrong"), "rooms:registry"), std::nullopt);  // 401
  // Even 201 with a body is a miss: the status decides, not the presence of content. Each script
  // call replaces the answer given to GET.
  for (int status : {204, 304, 500, 201}) {
    service.script("GET", Script{status, {}, status == 201 ? "body" : ""});
    EXPECT_EQ(get(r, "rooms:registry"), std::nullopt) << status;
  }
  // An empty 200 is a hit holding an empty string, which callers must keep apart from nullopt.
  service.script("GET", Script{200, {}, ""});
  EXPECT_EQ(get(r, "anything"), "");
  EXPECT_TRUE(lines().empty());
}

TEST_F(RemoteCacheTest, HitBodiesAreDecodedAsTheirCharsetSays) {
  auto r = remote();
  // Byte E9 is "é" in ISO-8859-1 and comes back as its UTF-8 form, C3 A9.
  service.script("GET", Script{200, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "caf\xE9"});
  EXPECT_EQ(get(r, "k"), "caf\xC3\xA9");
  // With no charset named the body is read as UTF-8, where FF is invalid and turns into U+FFFD,
  // bytes EF BF BD. The literal is split because "b" is a hex digit and would otherwise join the
  // escape.
  service.script("GET", Script{200, {}, "a\xFF" "b"});
  EXPECT_EQ(get(r, "k"), "a\xEF\xBF\xBD" "b");
}

TEST_F(RemoteCacheTest, AnOversizedBodyIsASilentMiss) {
  auto r = remote();
  // The limit is inclusive: kMaxBodyBytes + 1 is a miss, and exactly kMaxBodyBytes is returned in
  // full.
  service.script("GET", Script{200, {}, std::string(velk::cache::remote::kMaxBodyBytes + 1, 'x')});
  EXPECT_EQ(get(r, "k"), std::nullopt);
  service.script("GET", Script{200, {}, std::string(velk::cache::remote::kMaxBodyBytes, 'x')});
  EXPECT_EQ(get(r, "k")->size(), velk::cache::remote::kMaxBodyBytes);
  EXPECT_TRUE(lines().empty());
}

TEST_F(RemoteCacheTest, WritesCarryTheLifetimeAndTheRawBody) {
  auto r = remote();
  set(r, "detail:v2:1:20250101", R"("salle A")", 3600);
  auto call = service.last_call();
  EXPECT_EQ(call.method, "PUT");
  EXPECT_EQ(call.raw_path, "/c/detail:v2:1:20250101");
  EXPECT_EQ(call.ttl, "3600");
  EXPECT_EQ(call.body, R"("salle A")");
  // No Content-Type is sent, and the quotes in the body above show that the value travels as
  // given, without another layer of JSON.
  EXPECT_EQ(call.content_type, "");
  EXPECT_EQ(call.authorization, "Bearer secret-token");
  EXPECT_EQ(service.value("detail:v2:1:20250101"), R"("salle A")");

  set(r, "k", "v", 18446744073709551615ull);
  // The largest 64-bit value arrives digit for digit, so the lifetime is never narrowed or made
  // signed on its way into the header.
  EXPECT_EQ(service.last_call().ttl, "18446744073709551615");
  EXPECT_TRUE(lines().empty());  // 204 is accepted silently

  service.script("PUT", Script{201, {}, ""});
  set(r, "k", "v", 1);
  EXPECT_TRUE(lines().empty());
  service.script("PUT", Script{500, {}, ""});
  set(r, "k", "v", 1);
  service.script("PUT", Script{403, {}, ""});
  set(r, "k", "v", 1);
  // Capture spans the whole test, so this exact list also proves that the 201 before it logged
  // nothing. A refused write returns normally and leaves only a debug line.
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG remote cache set refused: 500 Internal Server Error",
                                               "DEBUG remote cache set refused: 403 Forbidden"}));
  for (const auto& e : capture.events()) EXPECT_EQ(e.module, "velk::cache::remote");
}

TEST_F(RemoteCacheTest, OnlyA204TakesALock) {
  auto r = remote();
  EXPECT_EQ(lock(r, "flight:events:1:7", 25), LockOutcome::Taken);
  auto call = service.last_call();
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.raw_path, "/lock/flight:events:1:7");
  EXPECT_EQ(call.ttl, "25");
  EXPECT_EQ(call.body, "");
  // The first call took this lock, so the service answers 409 and the client reports it as held.
  EXPECT_EQ(lock(r, "flight:events:1:7", 25), LockOutcome::Held);  // 409
  // A 200 is not taken as success, so an unexpected answer never makes a caller believe it owns
  // the lock.
  service.script("POST", Script{200, {}, ""});
  EXPECT_EQ(lock(r, "other", 25), LockOutcome::Held);
  EXPECT_FALSE(velk::fakes::run(io, r.try_lock("other", 25)));
  // The scripted 200 answered in place of the service, so "other" was never recorded as locked and
  // the real service can now grant it.
  service.reset_script();
  EXPECT_TRUE(velk::fakes::run(io, r.try_lock("other", 25)));
  EXPECT_TRUE(lines().empty());
}

TEST_F(RemoteCacheTest, BasePathPrefixesEveryRequest) {
  FakeServer other;
  SharedCacheFake prefixed(other, "cache.test", "/api");
  // The extra slash gives a base of the form ".../api/", and the requests below still carry a
  // single slash before "c".
  RemoteCache r(io, prefixed.base_url() + "/", prefixed.token(),
                velk::cache::remote::client_options(other.client_options()));
  prefixed.put("rooms:registry", "[]");
  ASSERT_EQ(get(r, "rooms:registry"), "[]");
  EXPECT_EQ(prefixed.last_call().raw_path, "/api/c/rooms:registry");
  set(r, "a b/c", "1", 5);
  EXPECT_EQ(prefixed.last_call().raw_path, "/api/c/a%20b%2Fc");
  // The service stores the value under the decoded key, so the escaping seen in the path is undone
  // on arrival.
  EXPECT_EQ(prefixed.value("a b/c"), "1");
}

// Every key is sent, whatever bytes it holds: its address is one the
// client's strict parser takes, and the service reads the key back whole.
// Keys with "|", "[", "]" or "^" once gave an address the client refused
// unsent (a fuzz finding).
TEST_F(RemoteCacheTest, EveryKeyReachesTheServiceWhole) {
  auto r = remote();
  for (std::string key : {"rooms|x[1]^2", "a b/c?d#e%f", "caf\xC3\xA9:\x01\x7F\"<>\\`{}", "@!$&'()*+,;=~:"}) {
    set(r, key, "v", 5);
    EXPECT_EQ(service.value(key), "v") << key;
    EXPECT_EQ(get(r, key), "v") << key;
    // The value stored under the same key does not count as a lock, since the two live under
    // different path segments.
    EXPECT_EQ(lock(r, key, 5), LockOutcome::Taken) << key;
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(RemoteCacheTest, ABadBaseSendsNothingAndSaysSoForWritesAndLocks) {
  auto r = remote("mailto:ops@cache.test", "t");
  EXPECT_EQ(get(r, "k"), std::nullopt);
  set(r, "k", "v", 1);
  EXPECT_EQ(lock(r, "k", 1), LockOutcome::Unavailable);
  // Two lines for three calls: a read with a bad base is a silent miss, while the write and the
  // lock each report it. The list is compared before the cleartext client runs, so that client's
  // own logging does not enter into it.
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG remote cache set: bad base url",
                                               "DEBUG remote cache lock: bad base url"}));
  auto cleartext = remote("http://cache.test", "t");
  EXPECT_FALSE(velk::fakes::run(io, cleartext.try_lock("k", 1)));
  // Covers both clients, the mailto one and the cleartext one: neither sent anything to the fake
  // server.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(RemoteCacheTest, AServiceThatNeverAnswersTimesOutAsAMiss) {
  Script silent;
  silent.never_answer = true;
  // The empty method name makes the script cover GET, PUT and POST alike, as the three calls below
  // need.
  service.script("", silent);
  auto r = remote(service.base_url(), service.token(), 300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get(r, "k"), std::nullopt);
  set(r, "k", "v", 1);
  EXPECT_EQ(lock(r, "k", 1), LockOutcome::Unavailable);
  // Three calls of about 300ms each take roughly 0.9s. A client that ignored the option and waited
  // its usual 8 seconds would break this bound on the first call.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto l = lines();
  // The read and the write each log a failure; the lock logs nothing, because its Unavailable
  // outcome already tells the caller.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with("DEBUG remote cache get failed: ")) << l[0];
  EXPECT_TRUE(l[1].starts_with("DEBUG remote cache set failed: ")) << l[1];
  for (const auto& e : capture.events()) {
    // The text of a transport error may name the address it was for, so the log is checked for the
    // host and for attached fields.
    EXPECT_EQ(e.message.find("cache.test"), std::string::npos) << e.message;
    EXPECT_TRUE(e.fields.empty());
  }
}

TEST_F(RemoteCacheTest, ATokenThatCannotBeAHeaderFailsBeforeSendingAndStaysSecret) {
  // CR and LF cannot appear in a header value, so the request fails while being built and the
  // server sees none.
  auto r = remote(service.base_url(), "sec\r\nX-Evil: 1");
  EXPECT_EQ(get(r, "k"), std::nullopt);
  set(r, "k", "v", 1);
  EXPECT_EQ(lock(r, "k", 1), LockOutcome::Unavailable);
  EXPECT_TRUE(fake.requests().empty());
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with("DEBUG remote cache get failed: "));
  EXPECT_TRUE(l[1].starts_with("DEBUG remote cache set failed: "));
  // Searches for the start of the token, so even a partly quoted header value in an error message
  // would fail the test.
  for (const auto& line : l) EXPECT_EQ(line.find("sec"), std::string::npos) << line;
}

TEST_F(RemoteCacheTest, RedirectsAreNeverFollowed) {
  auto options = fake.client_options();
  // The incoming options allow five redirects, so it takes an explicit override to stop at the
  // 302, which then counts as a miss like any status other than 200.
  options.redirects = velk::http::RedirectPolicy::limited(5);
  fake.answer("a.test", "GET", "*", Script{302, {{"Location", "https://b.test/c/k"}}, ""});
  RemoteCache r(io, "https://a.test", "secret-token", velk::cache::remote::client_options(options));
  EXPECT_EQ(get(r, "k"), std::nullopt);
  EXPECT_TRUE(fake.requests_to("b.test", "/c/k").empty());

  // Even a client set up to follow them is held to none.
  RemoteCache direct(io, "https://a.test", "secret-token", options);
  EXPECT_EQ(get(direct, "k"), std::nullopt);
  EXPECT_TRUE(fake.requests_to("b.test", "/c/k").empty());
}

TEST(RemoteCacheClient, OneEightSecondBoundAndTheBrowserAgent) {
  // The agent is preset to something else to show that client_options replaces it instead of
  // filling a gap. With no separate connect limit, connecting counts towards the single total of 8
  // seconds.
  velk::http::ClientOptions base;
  base.user_agent = "other";
  auto o = velk::cache::remote::client_options(base);
  EXPECT_EQ(o.total_timeout, std::chrono::milliseconds(8000));
  EXPECT_EQ(o.connect_timeout, std::nullopt);
  EXPECT_EQ(o.user_agent, velk::http::kBrowserUserAgent);
  EXPECT_EQ(o.redirects.kind, velk::http::RedirectPolicy::Kind::None);
}

}  // namespace
