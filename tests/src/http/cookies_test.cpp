/*
 * Exercises the cookie jar by itself, with no client or server. Set-Cookie lines go in for a URL,
 * and the tests read back either the Cookie header the jar would send to some URL or the entries
 * it kept. The cases cover host, path and scheme matching, replacement and expiry, and lines that
 * are refused. Table tests use a new jar for each case, so one line cannot affect the result of
 * another.
 */
#include "src/http/cookies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using velk::http::CookieJar;

TEST(CookieJar, HostDomainPathAndSecureRules) {
  CookieJar jar;
  // Without a Path attribute, the cookie gets the request path up to its last slash, here
  // /OpDotnet/commun.
  jar.store("https://www.vazu.test/OpDotnet/commun/page.aspx", "host=1");
  jar.store("https://www.vazu.test/", "dom=2; Domain=.vazu.test; Path=/");
  jar.store("https://www.vazu.test/", "deep=3; Path=/OpDotnet");
  jar.store("https://www.vazu.test/", "sec=4; Secure; HttpOnly");
  jar.store("https://www.vazu.test/", "evil=5; Domain=other.test");  // refused: not our domain
  jar.store("https://www.vazu.test/", "novalue");                   // refused: no '='

  // Longer paths come first: host at /OpDotnet/commun, deep at /OpDotnet, then dom and sec, both
  // at "/", in the order they were stored.
  EXPECT_EQ(jar.header_for("https://www.vazu.test/OpDotnet/commun/x"), "host=1; deep=3; dom=2; sec=4");
  // Only dom named a Domain, so it alone reaches other hosts under vazu.test; the rest stay with
  // the exact host that set them.
  EXPECT_EQ(jar.header_for("https://ics.vazu.test/"), "dom=2");
  EXPECT_EQ(jar.header_for("http://www.vazu.test/OpDotnetX"), "dom=2");  // no Secure over http, path boundary
  EXPECT_EQ(jar.header_for("https://other.test/"), "");
  EXPECT_EQ(jar.header_for("https://vazu.test/"), "dom=2");
}

TEST(CookieJar, ReplacesExpiresAndSeeds) {
  CookieJar jar;
  jar.store("https://vazu.test/", "a=1; Path=/");
  jar.store("https://vazu.test/", "b=2; Path=/");
  jar.store("https://vazu.test/", "a=3; Path=/");  // replaced in place: keeps its order
  EXPECT_EQ(jar.header_for("https://vazu.test/"), "a=3; b=2");
  // A Max-Age of 0 removes the cookie already stored, and an Expires in the past keeps a new one
  // from being kept at all.
  jar.store("https://vazu.test/", "b=; Max-Age=0; Path=/");
  jar.store("https://vazu.test/", "c=old; Expires=Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(jar.header_for("https://vazu.test/"), "a=3");
  // A seeded cookie covers the whole site: it shows at "/" although the URL lies under /OpDotnet,
  // where store() would have confined it.
  jar.seed("https://vazu.test/OpDotnet/x", "ASP.NET_SessionId=abc");
  EXPECT_EQ(jar.header_for("https://vazu.test/"), "a=3; ASP.NET_SessionId=abc");
  EXPECT_EQ(jar.all().size(), 2u);
}

TEST(CookieJar, PathAttributeLastWinsAndBadOnesGiveTheDefaultPath) {
  struct Case {
    const char* set_cookie;
    const char* path;
  };
  // The last Path decides even when it is unusable: "/dog" followed by an empty one gives the
  // default path, not "/dog".
  const Case cases[] = {
      {"a=1; Path=/dog", "/dog"},
      {"a=1; path=/dog; path=", "/OpDotnet/commun"},      // empty: the default path
      {"a=1; Path=dog", "/OpDotnet/commun"},              // not starting with '/'
      {"a=1; Path=; Path=/cat", "/cat"},                  // the last one wins
      {"a=1; Path=/dog; Path=x; Path=/cat/", "/cat/"},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    jar.store("https://www.vazu.test/OpDotnet/commun/page.aspx", c.set_cookie);
    // A bad Path costs the cookie only its path; the cookie itself is still kept.
    ASSERT_EQ(jar.all().size(), 1u) << c.set_cookie;
    EXPECT_EQ(jar.all()[0].path, c.path) << c.set_cookie;
  }
}

TEST(CookieJar, PublicSuffixDomainsAreRefused) {
  struct Case {
    const char* url;
    const char* set_cookie;
    const char* header_url;  // where the cookie would show
    bool kept;
  };
  // Counting labels would not be enough: co.uk is refused as a public suffix, while vazu.test,
  // which also has two labels, is accepted.
  const Case cases[] = {
      {"https://www.example.org/", "a=1; Domain=org", "https://other.org/", false},
      {"https://shop.example.co.uk/", "a=1; Domain=.co.uk", "https://bank.co.uk/", false},
      {"https://www.example.co.uk/", "a=1; Domain=example.co.uk", "https://mail.example.co.uk/", true},
      {"https://www.vazu.test/", "a=1; Domain=vazu.test", "https://ics.vazu.test/", true},
  };
  for (const auto& c : cases) {
    CookieJar jar;
    jar.store(c.url, c.set_cookie);
    EXPECT_EQ(jar.header_for(c.header_url), c.kept ? "a=1" : "") << c.set_cookie;
  }
  // A host that is itself a suffix keeps its cookie for itself only.
  CookieJar jar;
  // The Domain equals the host, so the line is not refused; the cookie is instead tied to that
  // exact host.
  jar.store("https://github.io/", "own=1; Domain=github.io");
  EXPECT_EQ(jar.header_for("https://github.io/"), "own=1");
  EXPECT_EQ(jar.header_for("https://someone.github.io/"), "");
}

TEST(CookieJar, ALineWithAControlCharacterIsIgnoredWhole) {
  using namespace std::string_literals;
  struct Case {
    std::string set_cookie;
    bool kept;
  };
  // The s suffix keeps the NUL and what follows it in the string; a plain literal would be cut to
  // "a=1", which is a valid cookie.
  const Case cases[] = {
      {"a=1\rX-Injected: 1", false},
      {"a=1\nX-Injected: 1", false},
      {"a=1\0b"s, false},
      {"a\x01=1", false},
      {"a=1\x7f", false},
      {"a=1; Path=/\x1b", false},   // in an attribute too
      {"a=1\t; Path=/", true},      // a tab is whitespace
      {"a=caf\xc3\xa9", true},     // bytes above 0x7f are not controls
  };
  for (const auto& c : cases) {
    CookieJar jar;
    jar.store("https://vazu.test/", c.set_cookie);
    EXPECT_EQ(jar.all().size(), c.kept ? 1u : 0u) << testing::PrintToString(c.set_cookie);
    EXPECT_EQ(jar.header_for("https://vazu.test/").find_first_of("\r\n"s + '\0'), std::string::npos);
  }
  CookieJar seeded;
  // Seeding applies the same rule, and nothing before the line break is salvaged.
  seeded.seed("https://vazu.test/", "sid=abc\r\nX-Injected: 1");
  EXPECT_TRUE(seeded.all().empty());
}

TEST(CookieJar, AHostWithAnEmptyLabelKeepsNoCookie) {
  // In the first URL "user@" is user information, so the host is ".example.fr", with an empty
  // first label.
  for (const char* url : {"https://user@.example.fr/dir/page", "https://a..example.fr/", "https://./"}) {
    CookieJar jar;
    jar.store(url, "a=1");
    jar.store(url, "b=2; Domain=example.fr");
    jar.seed(url, "c=3");
    EXPECT_TRUE(jar.all().empty()) << url;
  }
}

TEST(CookieJar, AFarExpiresKeepsTheCookieAtMost400DaysAndAnAncientOneNotAtAll) {
  CookieJar jar;
  const auto now = std::chrono::system_clock::now();
  // Where system_clock counts 64-bit nanoseconds, it spans roughly 1677 to 2262, so this date, the
  // next one and the one in 1615 all fall outside it.
  jar.store("https://vazu.test/", "forever=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT");
  jar.store("https://vazu.test/", "late=1; Expires=Tue, 01 Jan 2300 00:00:00 GMT");
  // Before the clock's range: long expired, not wrapped into the future.
  jar.store("https://vazu.test/", "ancient=1; Expires=Fri, 31 Dec 1615 23:59:59 GMT");
  EXPECT_EQ(jar.header_for("https://vazu.test/"), "forever=1; late=1");
  for (const auto& c : jar.all()) {
    ASSERT_TRUE(c.expires) << c.name;
    // The lower bound uses the time read before storing, the upper one a fresh reading, so time
    // passing during the test cannot break either.
    EXPECT_GT(*c.expires, now + std::chrono::hours(24 * 399)) << c.name;
    EXPECT_LE(*c.expires, std::chrono::system_clock::now() + std::chrono::hours(24 * 400)) << c.name;
  }
}

}  // namespace
