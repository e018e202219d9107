/*
 * Signs in through auth::authenticate against a fake school and judges the run by the returned
 * result, the requests the fake server recorded and the captured log. The fixture builds a fresh
 * server, school and transport for each test. A test changes fields of the school or the
 * transport, calls sign_on, which runs the coroutine to its end, and then reads the records.
 * FailuresOfEachStep builds a server and a school per row instead and shares just the io context.
 */
#include "src/auth/sso.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/percent.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/school.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace auth = velk::auth;
using velk::fakes::FakeSchool;
using velk::fakes::FakeServer;
using velk::fakes::Recorded;

// The order of the members matters: school and transport are initialised from fake, so fake has to
// be declared above them.
struct SignOnTest : ::testing::Test {
  asio::io_context io;
  FakeServer fake;
  FakeSchool school{fake, std::string(VELK_FIXTURES) + "/sso"};
  velk::support::log::Capture capture;
  velk::http::ClientOptions transport = fake.client_options();

  // An empty password stands for the school's own one, so this helper cannot try an empty
  // password.
  velk_core::Result<auth::SignOnCookies, auth::AuthError> sign_on(std::string password = {}) {
    auth::SignOnAddresses where{school.intranet(), {FakeSchool::kCasHost, FakeSchool::kIdpHost}};
    auth::CasCredentials credentials(school.username, password.empty() ? school.password : password);
    return velk::fakes::run(io, auth::authenticate(io, where, credentials, transport));
  }

  std::size_t count(const std::string& host, const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests_to(host, path)) n += r.method == method;
    return n;
  }

  // The password leaves only in a form post to the CAS over https: the fake
  // speaks nothing else, so any other request holding it is a leak.
  void expect_password_only_at_cas(const std::string& password) const { password_only_at_cas(fake, password); }
  static void password_only_at_cas(const FakeServer& server, const std::string& password) {
    // form_encode yields "p=" and the encoded value; dropping those two characters leaves the
    // password as it looks inside a form body or a query string.
    const std::string encoded = velk_core::percent::form_encode({{"p", password}}).substr(2);
    for (const auto& r : server.requests()) {
      const bool carries = r.body.find(encoded) != std::string::npos || r.target.find(encoded) != std::string::npos;
      if (carries) {
        EXPECT_EQ(r.host, FakeSchool::kCasHost) << r.target;
        EXPECT_EQ(r.method, "POST");
      }
    }
  }

  // No password, cookie value, ticket or SAML message in any event.
  void expect_clean_log(const std::string& password) const {
    for (const auto& e : capture.events()) {
      // Message and fields are joined into one text, such as "message key=value", so that a value
      // logged as a structured field is found too.
      std::string all = e.message;
      for (const auto& [k, v] : e.fields) all += " " + k + "=" + v;
      EXPECT_EQ(all.find(password), std::string::npos) << all;
      for (const char* secret : FakeSchool::kSecrets) EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
  }

  std::vector<std::string> lines_at(const char* level) const {
    std::vector<std::string> out;
    for (const auto& l : capture.lines()) {
      if (l.starts_with(level)) out.push_back(l);
    }
    return out;
  }
};

// Follows one full sign-in. The intranet first hands out front-sid-1, and the answer to the SAML
// response replaces it by acs-sid-2; sp_state goes along to SamlAcs.aspx but is not part of the
// result.
TEST_F(SignOnTest, GoodPathReturnsExactlyTheIntranetCookies) {
  auto r = sign_on();
  ASSERT_TRUE(r) << r.error().display();
  std::unordered_map<std::string, std::string> expected{{"ASP.NET_SessionId", "acs-sid-2"},
                                                        {".ASPXAUTH", "aspx-auth-secret"}};
  EXPECT_EQ(r->cookies, expected);
  EXPECT_EQ(r->base_url, "https://vazu.test");
  EXPECT_TRUE(r->cookie_header_str == "ASP.NET_SessionId=acs-sid-2; .ASPXAUTH=aspx-auth-secret" ||
              r->cookie_header_str == ".ASPXAUTH=aspx-auth-secret; ASP.NET_SessionId=acs-sid-2")
      << r->cookie_header_str;

  auto posts = fake.requests_to("cas.test", "/cas/login");
  ASSERT_EQ(posts.size(), 2u);
  const Recorded& post = posts[1];
  velk::fakes::Pairs want{{"execution", "e1s1-flow-token"}, {"_eventId", "submit"},
                          {"username", school.username}, {"password", school.password}};
  EXPECT_EQ(post.form, want);
  // Cookies stay with the host that set them: the CAS gets its own cookie and none of the
  // intranet's.
  EXPECT_EQ(post.header("Cookie"), "cas_flow=cas-flow-secret");
  EXPECT_EQ(post.header("User-Agent"), velk::http::kBrowserUserAgent);
  ASSERT_EQ(fake.requests_to("vazu.test", "/OpDotNet/Noyau/SamlAcs.aspx").size(), 1u);
  EXPECT_EQ(fake.requests_to("vazu.test", "/OpDotNet/Noyau/SamlAcs.aspx")[0].header("Cookie"),
            "sp_state=sp-1; ASP.NET_SessionId=front-sid-1");

  std::vector<std::string> info{
      "INFO Step 1: GET https://vazu.test",
      "INFO Step 2: GET https://vazu.test/OpDotNet/Noyau/Login.aspx",
      "INFO Step 2 landed on: https://vazu.test/OpDotNet/Noyau/SamlRequest.aspx (status 200)",
      "INFO Step 3: POST SAMLRequest to IdP: https://idp.test/idp/profile/SAML2/POST/SSO (2 fields)",
      "INFO Step 3 landed on: https://cas.test/cas/login (status 200)",
      "INFO Step 4: POST credentials to CAS: https://cas.test/cas/login (4 fields)",
      "INFO Step 5 landed on: https://idp.test/idp/callback (status 200 OK)",
      R"(INFO Step 6: Auto-submit form to https://vazu.test/OpDotNet/Noyau/SamlAcs.aspx (2 fields: ["SAMLResponse", "RelayState"]))",
      "INFO Step 6 landed on: https://vazu.test/OpDotNet/Noyau/Accueil.aspx (status 200 OK)",
  };
  auto got = lines_at("INFO");
  // One more line than the list: the closing one names the cookies, whose order may vary, so it is
  // compared by its prefix alone.
  ASSERT_EQ(got.size(), info.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), info);
  EXPECT_TRUE(got.back().starts_with("INFO Auth successful, got 2 cookies: [")) << got.back();
  auto debug = lines_at("DEBUG");
  // For the debug lines presence is enough; their order and number are left open. Step 2 is logged
  // with the redirect's own status, not that of the page it ends on.
  EXPECT_NE(std::find(debug.begin(), debug.end(), "DEBUG Step 1 status: 200 OK"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "DEBUG Step 2 status: 302 Found"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "DEBUG   -> Redirect 302 to https://cas.test/cas/login"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "DEBUG Step 7: No more auto-submit forms found"), debug.end());
  EXPECT_TRUE(lines_at("WARN").empty());

  expect_password_only_at_cas(school.password);
  expect_clean_log(school.password);
}

// The refusal must end the flow after one post, with no second try and no SAML response sent to
// the intranet. The count takes POST alone, since fetching the login page uses the same path.
TEST_F(SignOnTest, WrongPasswordStopsAfterOneCredentialsPost) {
  const std::string wrong = "pas-le-bon-mot-de-passe";
  auto r = sign_on(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, auth::AuthError::Kind::Failed);
  EXPECT_EQ(count("cas.test", "POST", "/cas/login"), 1u);
  EXPECT_TRUE(fake.requests_to("vazu.test", "/OpDotNet/Noyau/SamlAcs.aspx").empty());
  expect_password_only_at_cas(wrong);
  expect_clean_log(wrong);
}

// Each row changes the school in one respect and names the error that must come out. The two
// redirect limits differ in kind: the walk to the SAML request reports Parse, while redirects
// after the credentials end in an Http error.
TEST_F(SignOnTest, FailuresOfEachStep) {
  struct Case {
    const char* name;
    std::function<void(FakeSchool&)> setup;
    auth::AuthError::Kind kind;
    const char* display;  // "" to check the kind only
  } cases[] = {
      {"entry 302 without Location", [](FakeSchool& s) { s.entry_location = false; }, auth::AuthError::Kind::Parse,
       "Parse error: Redirect 302 without Location header"},
      {"entry 304", [](FakeSchool& s) { s.entry_status = 304; }, auth::AuthError::Kind::Parse,
       "Parse error: Redirect 304 without Location header"},
      {"20 redirects to the SAML request", [](FakeSchool& s) { s.sp_redirects = 20; }, auth::AuthError::Kind::Parse,
       "Parse error: Too many redirects"},
      {"no SAML request form", [](FakeSchool& s) { s.saml_request_page = "no_saml.html"; },
       auth::AuthError::Kind::Parse, "Parse error: No SAMLRequest form found in HTML"},
      {"no CAS form", [](FakeSchool& s) { s.cas_page = "no_form.html"; }, auth::AuthError::Kind::Parse,
       "Parse error: No CAS login form found"},
      {"CAS form posting to another host", [](FakeSchool& s) { s.cas_page = "cas_login_off_host.html"; },
       auth::AuthError::Kind::Failed, ""},
      {"CAS form posting over http", [](FakeSchool& s) { s.cas_page = "cas_login_http.html"; },
       auth::AuthError::Kind::Failed, ""},
      {"21 redirects after the credentials", [](FakeSchool& s) { s.cas_redirects = 21; },
       auth::AuthError::Kind::Http, "HTTP error: too many redirects"},
      {"no intranet cookie",
       [](FakeSchool& s) {
         // All three have to be off: .ASPXAUTH alone already counts as a success, as
         // MissingSessionIdCookieOnlyWarns shows.
         s.front_sets_session = false;
         s.acs_sets_session = false;
         s.acs_sets_auth = false;
       },
       auth::AuthError::Kind::Failed, "Auth failed: No session cookies obtained after auth flow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    FakeSchool s(server, std::string(VELK_FIXTURES) + "/sso");
    c.setup(s);
    auth::SignOnAddresses where{s.intranet(), {FakeSchool::kCasHost, FakeSchool::kIdpHost}};
    auth::CasCredentials credentials(s.username, s.password);
    auto r = velk::fakes::run(io, auth::authenticate(io, where, credentials, server.client_options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
    if (*c.display) {
      EXPECT_EQ(r.error().display(), c.display);
    }
    password_only_at_cas(server, s.password);
  }
}

TEST_F(SignOnTest, CredentialsNeverLeaveForAFormOffTheCas) {
  school.cas_page = "cas_login_off_host.html";
  EXPECT_FALSE(sign_on());
  // The host is left out of the comparison, so a post to that path fails the test wherever it
  // arrives. Posts to other paths, such as the SAML request, are expected.
  for (const auto& r : fake.requests()) EXPECT_NE(r.method + r.path, "POST/cas/login") << r.host;
  expect_password_only_at_cas(school.password);
}

TEST_F(SignOnTest, ManualWalkOfNineteenRedirectsLandsAndTwentyFailsAfterTwentyHops) {
  school.sp_redirects = 19;
  ASSERT_TRUE(sign_on());
  // Login.aspx answers with the first redirect, so 19 redirects mean 18 requests to Hop.aspx and
  // then the landing on SamlRequest.aspx.
  EXPECT_EQ(fake.requests_to("vazu.test", "/OpDotNet/Noyau/Hop.aspx").size(), 18u);

  // The records pile up across sign-ins: without clearing, the Hop.aspx count below would be 18 +
  // 19 = 37.
  fake.clear_requests();
  school.sp_redirects = 20;
  auto r = sign_on();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Too many redirects");
  // 19 hops through the chain and the 20th to the page that is never examined.
  EXPECT_EQ(fake.requests_to("vazu.test", "/OpDotNet/Noyau/Hop.aspx").size(), 19u);
  EXPECT_EQ(fake.requests_to("vazu.test", "/OpDotNet/Noyau/SamlRequest.aspx").size(), 1u);
}

TEST_F(SignOnTest, NoAnswerIsAnHttpError) {
  school.front_never_answers = true;
  transport.total_timeout = 300ms;
  auto r = sign_on();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, auth::AuthError::Kind::Http);
  EXPECT_EQ(r.error().http.kind, velk::http::ErrorKind::Timeout);
}

TEST_F(SignOnTest, FrontPageRedirectIsNotFollowedButItsCookieCounts) {
  school.front_redirects = true;
  // With the later session cookie switched off, front-sid-1 can only stem from the redirecting
  // front page; otherwise acs-sid-2 would have taken its place.
  school.acs_sets_session = false;
  auto r = sign_on();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(fake.requests_to("vazu.test", "/OpDotNet/Noyau/Elsewhere.aspx").empty());
  EXPECT_EQ(r->cookies.at("ASP.NET_SessionId"), "front-sid-1");
}

TEST_F(SignOnTest, MissingSessionIdCookieOnlyWarns) {
  school.front_sets_session = false;
  school.acs_sets_session = false;
  auto r = sign_on();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->cookie_header_str, ".ASPXAUTH=aspx-auth-secret");
  std::vector<std::string> warn{R"(WARN No ASP.NET_SessionId cookie found, auth may have failed. Cookies: [".ASPXAUTH"])"};
  EXPECT_EQ(lines_at("WARN"), warn);
}

TEST_F(SignOnTest, RelativeSamlActionIsResolvedAgainstThePage) {
  school.saml_request_page = "saml_request_relative.html";
  ASSERT_TRUE(sign_on());
  EXPECT_EQ(count("vazu.test", "POST", "/OpDotNet/Noyau/SamlRelay.aspx"), 1u);
}

TEST_F(SignOnTest, CredentialsReplaceHiddenNamesakesAndPageEventIsKept) {
  school.cas_page = "cas_login_eventid.html";
  ASSERT_TRUE(sign_on());
  auto posts = fake.requests_to("cas.test", "/cas/login");
  ASSERT_EQ(posts.size(), 2u);
  // Each name occurs once: the credentials take the place of the page's own username and password
  // fields instead of being added behind them, and _eventId is the page's "proceed", not "submit"
  // as on the good path.
  velk::fakes::Pairs want{{"username", school.username}, {"password", school.password}, {"execution", "e2s1"},
                          {"_eventId", "proceed"}};
  EXPECT_EQ(posts[1].form, want);
}

// The SAML response goes out as step 6 and the loop form as step 7. Step 8 finds the same action
// and fields again and stops; that is a warning, and the sign-in still succeeds.
TEST_F(SignOnTest, RepeatedFormIsPostedOnceThenTheLoopStops) {
  school.after_acs = FakeSchool::AfterAcs::Loop;
  ASSERT_TRUE(sign_on());
  EXPECT_EQ(count("vazu.test", "POST", "/OpDotNet/Noyau/Loop.aspx"), 1u);
  std::vector<std::string> warn{"WARN Step 8: Loop detected (same action + fields), breaking. Fields: nonce,state"};
  EXPECT_EQ(lines_at("WARN"), warn);
}

// A page whose sole form is a refusal is treated like a page without a form: nothing is sent to
// the consent path, and the cookies gathered so far still make a success.
TEST_F(SignOnTest, RefusalOnlyFormEndsTheLoopWithoutPosting) {
  school.after_acs = FakeSchool::AfterAcs::RejectOnly;
  ASSERT_TRUE(sign_on());
  EXPECT_EQ(count("idp.test", "POST", "/idp/consent"), 0u);
  auto debug = lines_at("DEBUG");
  EXPECT_NE(std::find(debug.begin(), debug.end(), "DEBUG Step 7: No more auto-submit forms found"), debug.end());
}

// The limit is ten auto-submitted forms: SamlAcs.aspx is step 6, the nine Chain.aspx posts are
// steps 7 to 15, and reaching the limit is no error.
TEST_F(SignOnTest, TenFormsAreAllPostedAndTheEleventhPageIsLeft) {
  school.after_acs = FakeSchool::AfterAcs::Chain;
  ASSERT_TRUE(sign_on());
  EXPECT_EQ(count("vazu.test", "POST", "/OpDotNet/Noyau/Chain.aspx"), 9u);
  auto info = lines_at("INFO");
  EXPECT_NE(std::find_if(info.begin(), info.end(), [](const std::string& l) { return l.starts_with("INFO Step 15 landed on: "); }),
            info.end());
  // Step 16 would be the eleventh form, so no line of any level may mention it.
  for (const auto& l : capture.lines()) EXPECT_FALSE(l.find("Step 16") != std::string::npos) << l;
}

}  // namespace
