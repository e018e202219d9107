/*
 * Pins the JSON form of a session record, the sharing of its auth part between copies, and the
 * arithmetic of its remaining lifetime. The reader tests splice text fragments around one fixed
 * auth object and parse them, either as an object with named keys or as an array read by position.
 * The last two tests use no JSON.
 */
#include <gtest/gtest.h>

#include "src/session/session.hpp"

namespace {

using velk::session::Lifetime;
using velk::session::UserSession;
namespace json = velk_core::json;

constexpr std::string_view kAuth = R"({"cookies":{"c":"1"},"cookie_header_str":"c=1","base_url":"https://vazu.test"})";

// members must not be empty, since a comma is put before it in any case.
std::string record_with(std::string_view members) {
  return "{\"auth\":" + std::string(kAuth) + "," + std::string(members) + "}";
}

// username, display_name, csrf_token and created_at are left out: the reader must accept a record
// without them.
constexpr std::string_view kRequiredRest =
    R"("asp_token":"t","user_id":"42","group_id":"7","ical_url":"","moodle_token":"m")";

// A session record is read straight from its text, without a document.
static_assert(json::events::fills<UserSession>());

TEST(UserSessionJson, WritesAllTenKeysInDeclarationOrderAndReadsThemBack) {
  velk::session::AuthSessionInner inner;
  inner.cookies = {{"c", "1"}};
  inner.update_cookie_header();
  inner.base_url = "https://vazu.test";
  // The closing {} initialises a member after created_at that has no key in the text.
  UserSession s{velk::session::AuthSession(std::move(inner)), "asp", "42", "7", "jdupont", "https://hub.test/i.ics",
                "mt", "Jean \"J\" Dupont", "csrf/+", 1'700'000'000, {}};
  const std::string text = json::to_string(s);
  EXPECT_EQ(text, "{\"auth\":" + std::string(kAuth) +
                      R"(,"asp_token":"asp","user_id":"42","group_id":"7","username":"jdupont",)"
                      R"("ical_url":"https://hub.test/i.ics","moodle_token":"mt",)"
                      R"("display_name":"Jean \"J\" Dupont","csrf_token":"csrf/+","created_at":1700000000})");
  auto back = json::from_string<UserSession>(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
  UserSession filled;
  ASSERT_TRUE(json::events::fill(text, filled));
  EXPECT_EQ(filled, s);
}

TEST(UserSessionJson, ReaderTakesOptionalKeysAndRefusesBrokenRecords) {
  struct Case {
    std::string text;
    std::string error;  // empty: readable
  };
  // "Auth" with a capital counts as an unknown key and is skipped like "extra". A null is refused
  // for a string even where the key is optional, and created_at takes neither -1 nor 1.5.
  const Case cases[] = {
      {record_with(kRequiredRest), ""},
      {record_with(std::string(kRequiredRest) + R"(,"Auth":1,"extra":{"x":null})"), ""},
      {record_with(R"("asp_token":"t","user_id":"42","group_id":"7","ical_url":"")"), "missing field `moodle_token`"},
      {record_with(std::string(kRequiredRest) + R"(,"user_id":"43")"), "duplicate field `user_id`"},
      {record_with(R"("asp_token":"t","user_id":null,"group_id":"7","ical_url":"","moodle_token":"m")"), "user_id"},
      {record_with(std::string(kRequiredRest) + R"(,"created_at":-1)"), "created_at"},
      {record_with(std::string(kRequiredRest) + R"(,"created_at":1.5)"), "created_at"},
      {record_with(std::string(kRequiredRest) + R"(,"csrf_token":null)"), "csrf_token"},
      {record_with(kRequiredRest) + " x", "trailing"},
      {"\"session\"", "UserSession"},
  };
  for (const auto& c : cases) {
    auto r = json::from_string<UserSession>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message;
      EXPECT_EQ(r->moodle_token, "m");
      EXPECT_EQ(r->username, "");
      EXPECT_EQ(r->csrf_token, "");
      EXPECT_EQ(r->created_at, 0u);
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
  // These indexes follow the table's order: 2 is the record without moodle_token, 3 the one with
  // user_id twice.
  auto missing = json::from_string<UserSession>(cases[2].text);
  EXPECT_EQ(missing.error().message, "missing field `moodle_token`");
  auto twice = json::from_string<UserSession>(cases[3].text);
  EXPECT_EQ(twice.error().message, "duplicate field `user_id`");
}

TEST(UserSessionJson, ArrayFormNeedsSevenToTenValues) {
  // Auth plus six strings makes seven values, with the bracket left open so that a case can append
  // more. username cannot be skipped here as it can in the object form, because values are matched
  // by position.
  const std::string seven = "[" + std::string(kAuth) + R"(,"t","42","7","u","","m")";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"[" + std::string(kAuth) + R"(,"t","42","7","u","")" + "]", false},
      {seven + "]", true},
      {seven + R"(,"D")" + "]", true},
      {seven + R"(,"D","c",12)" + "]", true},
      {seven + R"(,"D","c",12,true)" + "]", false},
  };
  for (const auto& c : cases) {
    auto r = json::from_string<UserSession>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(r->username, "u");
    }
  }
  EXPECT_NE(json::from_string<UserSession>(cases[0].text).error().message.find("invalid length 6"),
            std::string::npos);
}

TEST(UserSessionCopy, SharesTheCookieSet) {
  UserSession a;
  a.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  UserSession b = a;
  EXPECT_TRUE(a.auth.shares_record_with(b.auth));
  // make_mut gives b a cookie set of its own before the clear, so a still holds its one cookie.
  b.auth.make_mut().cookies.clear();
  EXPECT_EQ(a.auth.cookies().size(), 1u);
}

TEST(SessionLifetime, RemainingIsCappedByWhatIsLeftOfTheMaximumAge) {
  const std::uint64_t now = 1'700'000'000;
  const Lifetime defaults;
  struct Case {
    Lifetime lifetime;
    std::uint64_t created_at;
    std::uint64_t expected;
  };
  // The expected value is the smaller of the lifetime's first number and its second minus the
  // session's age: created 604'000 s ago, 604'800 - 604'000 leaves 800. Past the maximum age the
  // answer stays 0 instead of wrapping round, and a created_at of 0 or in the future counts as a
  // new session.
  const Case cases[] = {
      {defaults, 0, 86'400},
      {defaults, now + 3600, 86'400},
      {defaults, now, 86'400},
      {defaults, now - 604'000, 800},
      {defaults, now - 604'800, 0},
      {defaults, now - 700'000, 0},
      {Lifetime{1'000'000, 604'800}, 0, 604'800},
      {Lifetime{60, 604'800}, now - 10, 60},
  };
  for (const auto& c : cases) {
    UserSession s;
    s.created_at = c.created_at;
    EXPECT_EQ(c.lifetime.remaining(s, now), c.expected) << c.created_at;
  }
}

}  // namespace
