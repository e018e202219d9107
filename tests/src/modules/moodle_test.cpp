/*
 * Walks the whole Moodle sign-on against a fake school and a fake Moodle, then tests the token
 * readers and the two web service calls on their own. A walk starts at the launch page, passes the
 * identity provider and the CAS, posts back to Moodle and reads the token from a redirect or a
 * page. The tests steer it by setting fields of the fakes before the call, and judge it by the
 * token, the requests the server recorded and the captured log lines. The web service tests skip
 * the sign-on and pass the fake's token straight in.
 */
#include "src/modules/moodle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/moodle.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/school.hpp"
#include "tests/support/sso_service_test.hpp"

namespace {

namespace moodle = velk::modules::moodle;
using velk::fakes::FakeMoodle;
using velk::fakes::FakeSchool;
using velk::fakes::FakeServer;

struct MoodleTest : velk::testing::SsoServiceTest {
  // Built on the base fixture's server and school, which exist by then because base classes are
  // constructed first.
  FakeMoodle moodle_fake{fake, school};

  moodle::Settings settings() const {
    moodle::Settings s;
    s.moodle_base = moodle_fake.base();
    s.moodle_host = FakeMoodle::kHost;
    sign_on_settings(s);
    return s;
  }

  std::optional<std::string> token() {
    velk::auth::CasCredentials credentials(school.username, school.password);
    return velk::fakes::run(io, moodle::get_token(io, settings(), credentials));
  }

  // The second string is how the long encoded tokens of the decoding table begin, so a log line
  // holding only the start of one is looked for as well as the decoded token.
  void expect_clean_log() const {
    SsoServiceTest::expect_clean_log({FakeMoodle::kToken, "c2lnLWFiYzo6", FakeMoodle::kSessionCookie});
  }
};

TEST_F(MoodleTest, TokenFromTheLaunchPageInEachForm) {
  struct Case {
    FakeMoodle::Launch launch;
    bool wayf_hop;
    // Seven hops is the longest walk that still succeeds: the failure table sets eight and gets
    // the "too many redirects" line.
    int wayf_hops;
    const char* found;  // the log line of the reader that found it
  } cases[] = {
      {FakeMoodle::Launch::Redirect, false, 0, "INFO Moodle SSO: caught token redirect"},
      {FakeMoodle::Launch::Link, true, 0, "INFO Moodle SSO: decoded token successfully!"},
      {FakeMoodle::Launch::Script, false, 7, "INFO Moodle SSO: decoded token successfully!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.launch));
    // The server and the capture outlive a case. Without this reset, the requests and log lines of
    // an earlier case would be counted in this one.
    fake.clear_requests();
    capture = velk::support::log::Capture{};
    moodle_fake.launch = c.launch;
    moodle_fake.wayf_hop = c.wayf_hop;
    moodle_fake.wayf_hops = c.wayf_hops;
    auto t = token();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, FakeMoodle::kToken);
    EXPECT_TRUE(logged(c.found));
    EXPECT_TRUE(logged("INFO Moodle SSO: authenticated on Moodle at step 10"));

    auto launches = fake.requests_to(FakeMoodle::kHost, "/admin/tool/mobile/launch.php");
    // Asked once before the sign-on, which starts the walk, and once after it, when the page can
    // give the token.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].target,
              "/admin/tool/mobile/launch.php?service=moodle_mobile_app&passport=98765&urlscheme=moodlemobile");
    // The cookie that step 0 sets goes with the later requests.
    EXPECT_NE(fake.requests_to(FakeMoodle::kHost, "/auth/shibboleth/index.php")[0].header("Cookie").find(
                  "MoodleSession=anonymous-sid"),
              std::string::npos);
    auto wayf = fake.requests_to(FakeSchool::kIdpHost, "/idp/wayf");
    // The first request shows the choice of identity provider, the second posts it. Comparing the
    // whole form also fails on a field too many.
    ASSERT_EQ(wayf.size(), 2u);
    velk::fakes::Pairs choice{{"user_idp", velk::fakes::FakeServiceProvider::kEntityId}, {"Select", "Select"}};
    EXPECT_EQ(wayf[1].form, choice);
    for (const auto& r : fake.requests()) EXPECT_EQ(r.header("User-Agent"), velk::http::kBrowserUserAgent);
    expect_password_only_at_cas();
    expect_clean_log();
  }
}

TEST_F(MoodleTest, TokenRedirectAnsweringTheSamlPost) {
  // The answer to the SAML post now redirects straight to the app's scheme with the encoded token
  // in it.
  moodle_fake.acs_location = std::string("moodlemobile://token=") + FakeMoodle::kWrapped;
  EXPECT_EQ(token(), FakeMoodle::kToken);
  EXPECT_TRUE(logged("INFO Moodle SSO: caught token redirect"));
  // Caught on the post itself: the launch page is not asked again.
  EXPECT_EQ(count(FakeMoodle::kHost, "GET", "/admin/tool/mobile/launch.php"), 1u);
  expect_clean_log();
}

TEST_F(MoodleTest, UndecodableTokenRedirectCarriesOn) {
  // A Location holding "token=" without a token: the answer's page is taken
  // as any other, and the launch page then gives the token.
  moodle_fake.acs_location = "moodlemobile://launch?token=short";
  // In this form the token is read from the page and not from a redirect, so the "caught token
  // redirect" line checked below belongs to the answer of the post. That line therefore tells that
  // a redirect was seen, not that its token could be decoded.
  moodle_fake.launch = FakeMoodle::Launch::Link;
  EXPECT_EQ(token(), FakeMoodle::kToken);
  EXPECT_TRUE(logged("INFO Moodle SSO: caught token redirect"));
  EXPECT_EQ(count(FakeMoodle::kHost, "GET", "/admin/tool/mobile/launch.php"), 2u);
  EXPECT_FALSE(logged("WARN Moodle SSO: failed. Final URL: https://moodle.test/Shibboleth.sso/SAML2/POST"));
}

TEST_F(MoodleTest, ConsentIsAnsweredWithoutItsRefusal) {
  moodle_fake.consent = true;
  EXPECT_EQ(token(), FakeMoodle::kToken);
  auto consent = fake.requests_to(FakeSchool::kIdpHost, "/idp/consent-sp");
  ASSERT_EQ(consent.size(), 1u);
  // The whole form is compared, so sending the refusal along with the acceptance would fail here.
  velk::fakes::Pairs proceed{{"_eventId_proceed", "Accepter"}};
  EXPECT_EQ(consent[0].form, proceed);
}

// Each row breaks the walk at a different place and expects the log line of that place, so two
// causes of a missing token can be told apart.
TEST_F(MoodleTest, FailuresGiveNoTokenAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void(FakeMoodle&, FakeSchool&)> set;
    const char* line;
  } cases[] = {
      {"login form on the identity provider", [](FakeMoodle&, FakeSchool& s) { s.cas_page = "cas_login_off_host.html"; },
       "WARN Moodle SSO: login form outside the CAS, giving up"},
      {"walk needs an eleventh request", [](FakeMoodle& m, FakeSchool&) { m.wayf_hops = 8; },
       "WARN Moodle SSO: too many redirects"},
      {"launch page without token", [](FakeMoodle& m, FakeSchool&) { m.launch = FakeMoodle::Launch::Nothing; },
       "WARN Moodle SSO: on launch.php but couldn't extract token (body: 41 chars)"},
      {"form to an unknown host", [](FakeMoodle& m, FakeSchool&) { m.post_elsewhere = true; },
       "WARN Moodle SSO step 9: form to an unknown host, giving up"},
      {"page without form off Moodle", [](FakeMoodle& m, FakeSchool&) { m.callback_without_form = true; },
       "WARN Moodle SSO: failed. Final URL: https://idp.test/idp/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, school and Moodle, so a field set by one row cannot reach the
    // next. The fixture's own fakes are left unused except for the settings.
    FakeServer server;
    FakeSchool s{server, std::string(VELK_FIXTURES) + "/sso"};
    FakeMoodle m{server, s};
    c.set(m, s);
    capture = velk::support::log::Capture{};
    moodle::Settings st = settings();
    // settings() is built from the fixture's fakes, so the transport has to be replaced for the
    // requests to reach this case's server.
    st.transport = server.client_options();
    velk::auth::CasCredentials credentials(s.username, s.password);
    EXPECT_FALSE(velk::fakes::run(io, moodle::get_token(io, st, credentials)));
    EXPECT_TRUE(logged(c.line)) << ::testing::PrintToString(capture.lines());
    // A walk that gives up halfway must keep the password to its place just as a complete one
    // does.
    EXPECT_TRUE(velk::fakes::password_leaks(server, s.password).empty());
  }
}

// The first four rows are one text with different endings: padded, followed by slashes, with the
// padding percent-escaped, and without padding. All give the same token. The next three write the
// same text with + and /, with %2B and %2F, and with the URL alphabet's - and _. The token is the
// part after the first ":::", up to the next one if there is one.
TEST(MoodleToken, DecodingTable) {
  struct Case {
    const char* text;
    std::optional<std::string> token;
  } cases[] = {
      {"c2lvHRRlWnu8Vl9da8GaGM84la9lMZGrBXYquL2cKU39Quuokal5EWh3pr==", "moodle-ws-secret-token"},
      {"c2liPTBgVag0Uz4wh6ChLX12jd9ePDPpPUGskZ3gSZ29Lblpqza6WDw0rd==///", "moodle-ws-secret-token"},
      {"c2imQULtGcg6Om0qv2LiWC10hw3oSVVvTPFhpG1qMR03Jjjnsjb1ZWp6ij%3D%3D", "moodle-ws-secret-token"},
      {"c2imQULtGcg6Om0qv2LiWC10hw3oSVVvTPFhpG1qMR03Jjjnsjb1ZWp6ij", "moodle-ws-secret-token"},
      {"c2lnPj4+Ojo6dG9rPz4/fn5+ZW5k", "tok?>?~~~end"},
      {"c2lnPj4%2BOjo6dG9rPz4%2Ffn5%2BZW5k", "tok?>?~~~end"},
      {"c2lnPj4-Ojo6dG9rPz4_fn5-ZW5k", "tok?>?~~~end"},
      {"c2lnOjo6dG9r", "tok"},
      {"c2imQULtGcg6Om0qv2LiWC10hw3oSVVvTPFhpG1qMR03Jjjnsjb1ZWp6ij%3d%3d", std::nullopt},  // lower case stays
      {"bm8gc2VwYXJhdG9yIGhlcmU=", std::nullopt},  // no ":::"
      {"YTo6Og==", std::nullopt},                  // empty second part
      {"//46Ojp0b2s=", std::nullopt},              // not UTF-8
      {"not base64 at all!", std::nullopt},
      {"", std::nullopt},
      {"c2lnOjo6dG9r\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(moodle::decode_moodle_token(c.text), c.token) << c.text;
}

// The value ends at the first byte that cannot belong to it, here a quote, an ampersand or a
// backslash. The scheme before "token=" does not matter, as the https row shows. The short value
// decodes on its own in the table above, but at 12 bytes it is under the limit for a text found in
// a page.
TEST(MoodleToken, BodyExtraction) {
  const std::string wrapped = FakeMoodle::kWrapped;
  struct Case {
    std::string text;
    std::optional<std::string> token;
  } cases[] = {
      {"moodlemobile://token=" + wrapped, FakeMoodle::kToken},
      {"<a href=\"moodlemobile://token=" + wrapped + "\">x</a>", FakeMoodle::kToken},
      {"moodlemobile://token=" + wrapped + "&x=1", FakeMoodle::kToken},
      {"moodlemobile://token=" + wrapped + "\\u0026", FakeMoodle::kToken},
      // A run of 20 bytes or fewer is not decoded; the first "token=" is.
      {"token=" + wrapped + " then moodlemobile://token=c2lnOjo6dG9r", FakeMoodle::kToken},
      {"moodlemobile://token=c2lnOjo6dG9r", std::nullopt},
      {"https://moodle.test/?token=" + wrapped, FakeMoodle::kToken},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(moodle::extract_token_from_body(c.text), c.token) << c.text;
}

TEST(MoodleToken, LaunchScriptExtraction) {
  const std::string wrapped = FakeMoodle::kWrapped;
  struct Case {
    std::string page;
    std::optional<std::string> token;
  } cases[] = {
      {"<script>location='MOODLEMOBILE://token=" + wrapped + "/';</script>", FakeMoodle::kToken},
      {"<script>\nvar u = \"moodlemobile://token=" + wrapped + "\";\n</script>", FakeMoodle::kToken},
      {"<script>go('app://token=" + wrapped + "')</script>", FakeMoodle::kToken},
      {"<script>go('app://token=c2lnOjo6dG9r')</script>", std::nullopt},  // shorter than 21 bytes
      {"<p>moodlemobile://home</p> app://token=" + wrapped, FakeMoodle::kToken},
      {"<p>no launch</p>", std::nullopt},
  };
  velk::support::log::Capture capture;
  for (const auto& c : cases) EXPECT_EQ(moodle::extract_token_from_launch_js(c.page), c.token) << c.page;
  // Looking for the first twelve characters also finds a token that a message has cut short.
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find(wrapped.substr(0, 12)), std::string::npos) << e.message;
}

struct MoodleRestTest : MoodleTest {
  // One client serves all the calls of a test. It is declared after the base's io context and
  // server, which it needs when it is built.
  velk::http::Client shared{io, fake.client_options()};

  std::optional<std::int64_t> user_id(std::string t = FakeMoodle::kToken) {
    return velk::fakes::run(io, moodle::get_user_id(shared, moodle_fake.base(), std::move(t)));
  }
  std::vector<moodle::MoodleCourse> courses(std::int64_t id = 42) {
    return velk::fakes::run(io, moodle::get_courses(shared, moodle_fake.base(), FakeMoodle::kToken, id));
  }
};

TEST_F(MoodleRestTest, UserIdFromTheSiteInformation) {
  EXPECT_EQ(user_id(), 42);
  auto calls = fake.requests_to(FakeMoodle::kHost, "/webservice/rest/server.php");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, std::string("/webservice/rest/server.php?wstoken=") + FakeMoodle::kToken +
                                 "&wsfunction=core_webservice_get_site_info&moodlewsrestformat=json");
  EXPECT_FALSE(user_id("wrong-token"));  // Moodle's error object has no "userid"
  // Only a JSON integer that fits 64 bits is an id. The largest value passes and the next one up
  // gives nothing instead of wrapping round; 42.0 and "42" are refused although they look like 42,
  // while a negative id is kept as it is.
  struct Case {
    const char* body;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"userid":-7})", -7},
      {R"({"userid":9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"userid":9223372036854775808})", std::nullopt},
      {R"({"userid":42.0})", std::nullopt},
      {R"({"userid":"42"})", std::nullopt},
      {R"([42])", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) {
    moodle_fake.site_info_body = c.body;
    EXPECT_EQ(user_id(), c.id) << c.body;
  }
  // Unusable answers are reported by the empty result alone, without a log line.
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(MoodleRestTest, CoursesSkipOddRowsAndErrors) {
  auto list = courses();
  ASSERT_EQ(list.size(), 2u);
  // The last field is the course page's address, made from the base address and the id.
  EXPECT_EQ(list[0], (moodle::MoodleCourse{7, "Algorithmique", "INF101", "https://moodle.test/course/view.php?id=7"}));
  EXPECT_EQ(list[1].viewurl, "https://moodle.test/course/view.php?id=9");
  auto calls = fake.requests_to(FakeMoodle::kHost, "/webservice/rest/server.php");
  EXPECT_EQ(calls[0].target, std::string("/webservice/rest/server.php?wstoken=") + FakeMoodle::kToken +
                                 "&wsfunction=core_enrol_get_users_courses&userid=42&moodlewsrestformat=json");

  // An odd row is dropped alone and does not cost the others. Ids 1.5 and "3" are not integers,
  // row 4 has a null name, row 5 has none and 17 is no object, so only -6 is left; its unknown
  // "extra" field is ignored.
  moodle_fake.courses_body =
      R"([{"id":1.5,"fullname":"a","shortname":"b"},{"id":"3","fullname":"a","shortname":"b"},)"
      R"({"id":4,"fullname":null,"shortname":"b"},{"id":5,"shortname":"b"},17,)"
      R"({"id":-6,"fullname":"Six","shortname":"S6","extra":true}])";
  list = courses();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, -6);
  EXPECT_EQ(list[0].viewurl, "https://moodle.test/course/view.php?id=-6");

  // The body set above would still give one course, so the empty list comes from the other user
  // id.
  EXPECT_TRUE(courses(43).empty());  // an error object
  moodle_fake.courses_body = "not json";
  EXPECT_TRUE(courses().empty());
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
