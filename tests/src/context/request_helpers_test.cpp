#include "src/context/request_helpers.hpp"

#include <gtest/gtest.h>

#include <map>

#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/context/models.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace ip = boost::asio::ip;
using velk::web::Headers;

TEST(SessionCookie, IdComesFromTheFirstCookieHeaderOnly) {
  struct Case {
    Headers headers;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {{{"Cookie", "a=1; velk_session=abc; velk_session=def"}}, "abc"},
      {{{"cookie", "  a=1 ;   velk_session=abc  ;b=2"}}, "abc"},
      {{{"Cookie", "VELK_SESSION=abc"}}, std::nullopt},
      {{{"Cookie", "xvelk_session=abc"}}, std::nullopt},
      {{{"Cookie", "velk_session="}}, ""},
      {{{"Cookie", "a=1"}, {"Cookie", "velk_session=abc"}}, std::nullopt},
      // One unreadable byte anywhere in the first header hides the whole header.
      {{{"Cookie", "other=caf\xc3\xa9; velk_session=abc"}}, std::nullopt},
      {{{"Cookie", "velk_session=abc\x01"}}, std::nullopt},
      {{{"Cookie", "\tvelk_session=abc"}}, "abc"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velk::context::get_session_id(c.headers), c.id) << c.headers.front().second;
  }
}

// The layers and the handler of one request share one reading of its
// session: the store is read by the first of them only, the handler takes
// the record over, and a later reading goes to the store again.
TEST(RequestSession, IsReadOnceForTheLayersAndTakenOverByTheHandler) {
  boost::asio::io_context io;
  velk::session::SessionStore store(velk::cache::Cache::in_memory(), {});
  velk::session::UserSession session;
  session.user_id = "42";
  session.csrf_token = "t";
  velk::fakes::run(io, store.set("sid", session));

  velk::web::Request request;
  request.headers = {{"Cookie", "velk_session=sid"}};
  const auto* read = velk::fakes::run(io, velk::context::request_session(request, store));
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->user_id, "42");
  // Gone from the store: what the layers read is what the request keeps.
  velk::fakes::run(io, store.del("sid"));
  EXPECT_EQ(velk::fakes::run(io, velk::context::session_user_id(store)(request)), "42");
  EXPECT_EQ(velk::fakes::run(io, velk::context::session_csrf_token(store)(request)), "t");
  auto taken = velk::fakes::run(io, velk::context::get_user_session(request, store));
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, session);
  EXPECT_FALSE(velk::fakes::run(io, velk::context::get_user_session(request, store)));

  // Without a cookie nothing is read, and the request keeps that too.
  velk::fakes::run(io, store.set("sid", session));
  velk::web::Request anonymous;
  EXPECT_FALSE(*velk::fakes::run(io, velk::context::request_session(anonymous, store)));
  EXPECT_FALSE(velk::fakes::run(io, velk::context::get_user_session(anonymous, store)));
  // A handler that comes first reads the store itself.
  velk::web::Request first;
  first.headers = {{"Cookie", "velk_session=sid"}};
  EXPECT_TRUE(velk::fakes::run(io, velk::context::get_user_session(first, store)));
}

TEST(SessionCookie, SetAndClearedForms) {
  // The hosted server's cookies are Secure; the desktop server's travel
  // over http on the loopback, where a web view drops a Secure cookie, and
  // keep every other attribute.
  struct Case {
    bool local;
    std::string set, cleared;
  };
  const Case cases[] = {
      {false,
       "velk_session=4f1c2d3e-0000-4000-8000-000000000000; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=86400",
       "velk_session=; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=0"},
      {true, "velk_session=4f1c2d3e-0000-4000-8000-000000000000; Path=/; HttpOnly; SameSite=Lax; Max-Age=86400",
       "velk_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velk::context::session_cookie("4f1c2d3e-0000-4000-8000-000000000000", 86400, c.local), c.set);
    EXPECT_EQ(velk::context::clear_session_cookie(c.local), c.cleared);
  }
  EXPECT_EQ(velk::context::clear_session_cookie(false).size(), 64u);
  EXPECT_EQ(velk::context::server_cookie("velk_pair_x", "s3cret", "/api/pair", "Strict", 600, true),
            "velk_pair_x=s3cret; Path=/api/pair; HttpOnly; SameSite=Strict; Max-Age=600");
}

// The default trusted networks.
bool default_trusted(const ip::address& a) {
  if (a.is_loopback()) return true;
  if (!a.is_v4()) return false;
  const auto v = a.to_v4().to_uint();
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}
bool nobody_trusted(const ip::address&) { return false; }

TEST(ClientIp, ForwardingCountsOnlyForHopsOfTrustedProxies) {
  struct Case {
    std::optional<std::string> peer;
    Headers headers;
    std::string expected;
    bool (*trusted)(const ip::address&) = default_trusted;
    bool ignore_forwarding = false;
  };
  const std::string long_item(100, 'a');
  const Case cases[] = {
      {std::nullopt, {{"x-forwarded-for", "203.0.113.9"}}, "unknown"},
      {"10.0.0.5", {{"x-forwarded-for", "203.0.113.9, 10.0.0.1"}}, "203.0.113.9"},
      {"203.0.113.50", {{"x-forwarded-for", "203.0.113.9, 10.0.0.1"}}, "203.0.113.50"},
      // A client that writes its own header cannot pick its name: the hop
      // the trusted proxy appended wins.
      {"10.0.0.5", {{"x-forwarded-for", "198.51.100.1, 203.0.113.9"}}, "203.0.113.9"},
      {"10.0.0.5", {{"x-forwarded-for", "198.51.100.1,203.0.113.9 , 10.0.0.2,192.168.1.1"}}, "203.0.113.9"},
      // Items that are not addresses are passed over; with none left, the peer.
      {"10.0.0.5", {{"x-forwarded-for", ", 203.0.113.9, junk"}}, "203.0.113.9"},
      {"10.0.0.5", {{"x-forwarded-for", ",10.0.0.1"}}, "10.0.0.5"},
      {"10.0.0.5", {{"x-forwarded-for", long_item}}, "10.0.0.5"},
      {"10.0.0.5", {{"x-forwarded-for", "203.0.113.9\x7f"}}, "10.0.0.5"},
      {"10.0.0.5", {}, "10.0.0.5"},
      {"10.0.0.5", {{"x-real-ip", " 203.0.113.7 "}}, "203.0.113.7"},
      {"10.0.0.5", {{"x-real-ip", "not an address"}}, "10.0.0.5"},
      {"10.0.0.5", {{"X-Forwarded-For", "2001:DB8::1"}}, "2001:db8::1"},
      {"::1", {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      {"::1", {{"x-forwarded-for", "203.0.113.9"}}, "::1", nobody_trusted},
      {"::ffff:10.0.0.5", {{"x-forwarded-for", "203.0.113.9"}}, "203.0.113.9"},
      // The desktop program: every local process is a loopback peer.
      {"127.0.0.1", {{"x-forwarded-for", "203.0.113.9"}}, "127.0.0.1", default_trusted, true},
  };
  for (const auto& c : cases) {
    velk::web::Request request;
    request.peer_ip = c.peer.value_or("");
    EXPECT_EQ(velk::context::client_ip(c.headers, velk::context::peer_address(request), c.trusted, c.ignore_forwarding), c.expected)
        << c.peer.value_or("<no peer>") << " " << (c.headers.empty() ? "" : c.headers.front().second);
  }
}

TEST(ApiError, DisplayTexts) {
  velk::context::models::ApiError http = velk::http::Error{velk::http::ErrorKind::Timeout, "timed out"};
  EXPECT_EQ(http.display(), "HTTP error: timed out");
  auto service = velk::context::models::ApiError::service("bad JSON");
  EXPECT_EQ(service.display(), "Service error: bad JSON");
  auto lost = velk::context::models::ApiError::session_lost();
  EXPECT_EQ(lost.display(), "VAZU session lost");
  EXPECT_TRUE(lost.is_session_lost());
  EXPECT_FALSE(service.is_session_lost());
}

}  // namespace

namespace {

velk::context::config::Config config_with(std::map<std::string, std::string> vars) {
  return velk::context::config::Config::from_env([vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ClientIp, TrustedNetworksComeFromTheConfiguration) {
  const Headers forwarded = {{"x-forwarded-for", "203.0.113.9"}};
  const auto loopback = ip::make_address("::1");
  EXPECT_EQ(velk::context::client_ip(forwarded, loopback, config_with({}), false), "203.0.113.9");
  EXPECT_EQ(velk::context::client_ip(forwarded, loopback, config_with({{"VELK_TRUSTED_PROXIES", ""}}), false), "::1");
  EXPECT_EQ(velk::context::client_ip(forwarded, ip::make_address("10.0.0.5"), config_with({}), false), "203.0.113.9");
  EXPECT_EQ(velk::context::client_ip(forwarded, loopback, config_with({}), true), "::1");
  EXPECT_EQ(velk::context::client_ip(forwarded, std::nullopt, config_with({}), false), "unknown");
}

}  // namespace
