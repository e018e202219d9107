#include "src/http/cookies.hpp"

#include <gtest/gtest.h>

namespace {

using velk::http::CookieJar;

TEST(CookieJar, HostDomainPathAndSecureRules) {
  CookieJar jar;
  jar.store("https://www.vazu.test/OpDotnet/commun/page.aspx", "host=1");
  jar.store("https://www.vazu.test/", "dom=2; Domain=.vazu.test; Path=/");
  jar.store("https://www.vazu.test/", "deep=3; Path=/OpDotnet");
  jar.store("https://www.vazu.test/", "sec=4; Secure; HttpOnly");
  jar.store("https://www.vazu.test/", "evil=5; Domain=other.test");  // refused: not our domain
  jar.store("https://www.vazu.test/", "novalue");                   // refused: no '='

  EXPECT_EQ(jar.header_for("https://www.vazu.test/OpDotnet/commun/x"), "host=1; deep=3; dom=2; sec=4");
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
  jar.store("https://vazu.test/", "b=; Max-Age=0; Path=/");
  jar.store("https://vazu.test/", "c=old; Expires=Wed, 21 Oct 2015 07:28:00 GMT");
  EXPECT_EQ(jar.header_for("https://vazu.test/"), "a=3");
  jar.seed("https://vazu.test/OpDotnet/x", "ASP.NET_SessionId=abc");
  EXPECT_EQ(jar.header_for("https://vazu.test/"), "a=3; ASP.NET_SessionId=abc");
  EXPECT_EQ(jar.all().size(), 2u);
}

}  // namespace
