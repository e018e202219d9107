/*
 * Checks the cookie record of a session, the handle that shares it, and its JSON form. AuthSession
 * copies share one record until make_mut() is called, which clones it if another handle still
 * holds it and otherwise changes it in place. The Cookie header is stored text, not computed on
 * reading, so update_cookie_header() must follow a change of the cookies. The JSON tests hold the
 * direct reader and the path through a parsed document to the same results.
 */
#include "src/session/pass_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using velk::session::AuthSession;
using velk::session::AuthSessionInner;
using velk::session::CookieMap;
using velk::session::parse_cookie_header;
namespace json = velk_core::json;

AuthSession two_cookies() {
  AuthSessionInner inner;
  // The second value holds an equals sign, which a split at the wrong place would cut.
  inner.cookies = {{"ASP.NET_SessionId", "abc"}, {"OPSESSION", "x=y"}};
  inner.update_cookie_header();
  inner.base_url = "https://vazu.test";
  return AuthSession(std::move(inner));
}

TEST(CookieHeader, RebuildJoinsEveryPairInMapOrder) {
  AuthSessionInner inner;
  // With no cookies the rebuild must clear the old text, not leave it standing.
  inner.cookie_header_str = "stale";
  inner.update_cookie_header();
  EXPECT_EQ(inner.cookie_header_str, "");
  inner.cookies = {{"a", "1"}};
  inner.update_cookie_header();
  EXPECT_EQ(inner.cookie_header_str, "a=1");
  inner.cookies = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  inner.update_cookie_header();
  // Compared by parsing it back and by its length of 13, which catches a missing pair or a stray
  // separator without fixing the order of the pairs.
  EXPECT_EQ(parse_cookie_header(inner.cookie_header_str), inner.cookies);
  EXPECT_EQ(inner.cookie_header_str.size(), std::string("a=1; b=2; c=3").size());
}

TEST(CookieHeader, ParsingKeepsOnlyNamedPairsTrimmed) {
  struct Case {
    std::string header;
    CookieMap expected;
  };
  // The first equals sign splits a pair, so "tok=x=y==" keeps "x=y==" as its value. A part without
  // one is dropped, a repeated name takes the last value, and an empty name or value is allowed.
  // Quotes and percent codes stay untouched. Trimming covers the no-break space, two bytes in
  // UTF-8, as well as blanks and tabs.
  const Case cases[] = {
      {"", {}},
      {"  a = 1 ;;\tb=2 ; junk ;", {{"a", "1"}, {"b", "2"}}},
      {"tok=x=y==", {{"tok", "x=y=="}}},
      {"a=1; a=2", {{"a", "2"}}},
      {"=orphan; b=", {{"", "orphan"}, {"b", ""}}},
      {"q=\"quoted%20\"", {{"q", "\"quoted%20\""}}},
      {"\xC2\xA0n=v\xC2\xA0", {{"n", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_header(c.header), c.expected) << c.header;
}

TEST(AuthSessionHandle, ChangeThroughOneCopyLeavesTheOtherAlone) {
  AuthSession first = two_cookies();
  AuthSession second = first;
  ASSERT_TRUE(first.shares_record_with(second));
  const std::string header_before = second.cookie_header_str();

  // Two handles hold the record here, so this call clones it first. The reference belongs to the
  // clone, and the second handle keeps both cookies and its old header.
  auto& inner = first.make_mut();
  inner.cookies = {{"fresh", "1"}};
  inner.update_cookie_header();

  EXPECT_FALSE(first.shares_record_with(second));
  EXPECT_EQ(first.cookie_header_str(), "fresh=1");
  EXPECT_EQ(second.cookies().size(), 2u);
  EXPECT_EQ(second.cookie_header_str(), header_before);
  EXPECT_EQ(second.base_url(), "https://vazu.test");
  EXPECT_EQ(first.base_url(), "https://vazu.test");
}

TEST(AuthSessionHandle, SoleHolderIsModifiedInPlace) {
  AuthSession only = two_cookies();
  // The record's address tells a change in place from a clone, which the values alone could not
  // show.
  const AuthSessionInner* before = &*only;
  only.make_mut().base_url = "https://other.test";
  EXPECT_EQ(&*only, before);
  EXPECT_EQ(only.base_url(), "https://other.test");
}

// Two handles of one record, each changed on its own thread while the other
// changes its own: whichever copies first lets go, and the other then finds
// itself the last holder and writes in place, after the first one's copy
// (the thread-sanitizer run checks that ordering). Each handle ends with
// only its own changes, and the record they shared is never touched.
TEST(AuthSessionHandle, TwoThreadsChangingCopiesOfOneRecordKeepTheirOwnChanges) {
  const AuthSession original = two_cookies();
  for (int round = 0; round < 200; ++round) {
    AuthSession base = original;
    // base shares the record with original at this point, so the change goes to a clone, and
    // original still has two cookies after 200 rounds.
    base.make_mut().cookies["round"] = std::to_string(round);
    AuthSession left = base, right = base;
    // Lets go of the third handle: left and right must be the only two holders, or neither thread
    // could ever find itself the last one.
    base = AuthSession();
    const auto change = [](AuthSession& handle, const std::string& name) {
      for (int i = 0; i < 20; ++i) {
        auto& inner = handle.make_mut();
        inner.cookies[name] = std::to_string(i);
        inner.update_cookie_header();
        // Dropped at the end of each pass, before the next make_mut(), so it does not force
        // another clone.
        AuthSession reader = handle;  // a request's copy, read and dropped
        EXPECT_EQ(reader.cookies().at(name), std::to_string(i));
      }
    };
    // std::thread copies its arguments; std::ref makes it work on the handle itself.
    std::thread left_thread(change, std::ref(left), "left");
    std::thread right_thread(change, std::ref(right), "right");
    left_thread.join();
    right_thread.join();
    EXPECT_FALSE(left.shares_record_with(right));
    EXPECT_EQ(left.cookies().count("right"), 0u);
    EXPECT_EQ(right.cookies().count("left"), 0u);
    EXPECT_EQ(left.cookies().at("left"), "19");
    EXPECT_EQ(right.cookies().at("right"), "19");
    // Set before the split, so both sides must still carry it after cloning.
    EXPECT_EQ(left.cookies().at("round"), std::to_string(round));
    EXPECT_EQ(parse_cookie_header(right.cookie_header_str()), right.cookies());
  }
  EXPECT_EQ(original.cookies().size(), 2u);
}

TEST(AuthSessionHandle, CopiesAndMovesKeepTheRecordAliveUntilTheLastHandle) {
  AuthSession first = two_cookies();
  AuthSession moved = std::move(first);
  EXPECT_EQ(first.cookies().size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
  AuthSession copy;
  copy = moved;
  EXPECT_TRUE(copy.shares_record_with(moved));
  // Assigning a handle to itself must not release the record before taking it again.
  copy = copy;
  // Leaves copy as the last holder, so the record must survive here and the change below happens
  // without a clone.
  moved = AuthSession();
  EXPECT_EQ(copy.base_url(), "https://vazu.test");
  const AuthSessionInner* before = &*copy;
  copy.make_mut().base_url = "https://other.test";
  EXPECT_EQ(&*copy, before);  // the last holder changes it in place
}

TEST(AuthSessionJson, WritesRecordOrderAlsoAsGenericValueAndReadsItBack) {
  AuthSessionInner inner;
  inner.cookies = {{"k", "v\"1"}};
  inner.update_cookie_header();
  inner.base_url = "https://vazu.test";
  AuthSession s(std::move(inner));
  // The quote in the cookie is escaped by JSON alone; the header text holds it plain. Going
  // through a generic value must not reorder the members, as both ways are compared with the same
  // string.
  const std::string record = R"({"cookies":{"k":"v\"1"},"cookie_header_str":"k=v\"1","base_url":"https://vazu.test"})";
  EXPECT_EQ(json::to_string(s), record);
  // Embedded in a generic value (a feed token's snapshot), in the same order.
  EXPECT_EQ(json::dump(json::to_value(s)), record);
  auto back = json::from_value<AuthSession>(json::to_value(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

TEST(AuthSessionJson, ReaderIsStrictAboutItsThreeMembers) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The object form takes its members in any order and ignores unknown ones; the array form goes
  // by position and needs exactly three. A missing or repeated member, or a wrong type, is
  // refused.
  const Case cases[] = {
      {R"({"base_url":"b","extra":[1],"cookies":{"a":"1"},"cookie_header_str":"kept as is"})", true},
      {R"([{"a":"1"},"kept as is","b"])", true},
      {R"({"cookies":{},"cookie_header_str":""})", false},
      {R"({"cookies":{},"cookies":{},"cookie_header_str":"","base_url":""})", false},
      {R"({"cookies":{"a":1},"cookie_header_str":"","base_url":""})", false},
      {R"({"cookies":[],"cookie_header_str":"","base_url":""})", false},
      {R"({"cookies":{},"cookie_header_str":null,"base_url":""})", false},
      {R"([{},"",""," "])", false},
      {R"([{},""])", false},
      {R"("a=1")", false},
  };
  for (const auto& c : cases) {
    auto r = json::from_string<AuthSession>(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      // The header is taken from the text as it stands, not rebuilt: the cookies here would give
      // "a=1".
      EXPECT_EQ(r->cookie_header_str(), "kept as is");
      EXPECT_EQ(r->cookies(), (CookieMap{{"a", "1"}}));
      EXPECT_EQ(r->base_url(), "b");
    }
  }
  auto missing = json::from_string<AuthSession>(R"({"cookies":{},"cookie_header_str":""})");
  // The message has to name the absent member, so that a damaged record can be traced.
  EXPECT_NE(missing.error().message.find("base_url"), std::string::npos);
}

// The cookie set is read straight from the text when it is well formed, and
// left to the document path (its messages) otherwise; both give the same.
TEST(AuthSessionJson, FastReaderTakesExactlyTheWellFormedSetsAsTheDocumentPathReadsThem) {
  // Makes the build fail if the type loses its direct reader; otherwise the comparison below would
  // have nothing to compare.
  static_assert(json::events::fills<AuthSession>());
  const struct {
    std::string text;
    bool fast;
  } cases[] = {
      {R"({"base_url":"b","extra":[1,{"x":null}],"cookies":{"a":"1","b":"\u00e9"},"cookie_header_str":"h"})", true},
      {R"([{"a":"1"},"h","b"])", true},
      {R"({"cookies":{},"cookie_header_str":""})", false},
      {R"({"cookies":{"a":"1","a":"2"},"cookie_header_str":"","base_url":""})", false},
      {R"({"cookies":{},"base_url":"","cookie_header_str":"","base_url":""})", false},
      {R"({"cookies":{"a":1},"cookie_header_str":"","base_url":""})", false},
      {R"([{},"",""," "])", false},
      {R"([{},""])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    auto doc = json::parse(c.text);
    // Starts as an error because a Result must hold one or the other; both branches replace it.
    velk_core::Result<AuthSession, json::Error> reference = velk_core::err(json::Error{});
    if (doc) {
      reference = json::from_value<AuthSession>(*doc);
    } else {
      reference = velk_core::err(doc.error());
    }
    // A new record per case, so that a fill given up halfway leaves nothing for the next one.
    AuthSession filled;
    const bool fast = json::events::fill(c.text, filled);
    // A refusal here is not a verdict on the text, only a sign that the document path has to
    // decide.
    EXPECT_EQ(fast, c.fast) << c.text;
    if (fast) {
      ASSERT_TRUE(reference) << c.text;
      EXPECT_EQ(filled, *reference) << c.text;
      // The written form is compared as well as the values, so a difference that equality would
      // overlook shows too.
      EXPECT_EQ(json::to_string(filled), json::to_string(*reference)) << c.text;
    }
    // Whichever path was taken inside, the public reader must agree with the document path, down
    // to the error message.
    const auto read = json::from_string<AuthSession>(c.text);
    ASSERT_EQ(read.ok(), reference.ok()) << c.text;
    if (!read) {
      EXPECT_EQ(read.error().message, reference.error().message) << c.text;
    }
  }
}

}  // namespace
