/*
 * Walks the hub's whole sign-on against fake hosts for the hub, the identity provider and the CAS,
 * then checks the units it brings back. fetch returns the units directly, while refresh stores
 * them under hub:ue: followed by the user id and shows its outcome only through the cache and the
 * log. The switches of hub_fake each bend one step of the road and must be set before the call.
 * Failure tests start from an older cache entry to show that a failed refresh leaves it in place.
 * The address helpers are tested at the end without any server.
 */
#include "src/modules/hub.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "src/cache/mem/clock.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/hub.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/school.hpp"
#include "tests/support/sso_service_test.hpp"

namespace {

using namespace std::chrono_literals;
namespace hub = velk::modules::hub;
using velk::fakes::FakeHub;
using velk::fakes::FakeSchool;

struct HubTest : velk::testing::SsoServiceTest {
  FakeHub hub_fake{fake, school};
  // Declared before cache, which is built from it: members are initialised in the order of
  // declaration. Moving it by hand lets entries expire without waiting.
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::cache::Cache cache = velk::cache::Cache::in_memory(clock);

  hub::Settings settings() const {
    hub::Settings s;
    s.hub_base = hub_fake.base();
    s.hub_host = FakeHub::kHost;
    sign_on_settings(s);
    return s;
  }

  // run returns only when the work has ended, so the local credentials outlive every use of them.
  std::optional<std::vector<hub::HubUe>> fetch() {
    velk::auth::CasCredentials credentials(school.username, school.password);
    return velk::fakes::run(io, hub::fetch_ues(io, settings(), "12345", credentials));
  }

  // Without a budget the default of Settings applies; only the timing tests shorten it.
  void refresh(std::string user_id = "12345", std::optional<std::chrono::milliseconds> budget = {}) {
    hub::Settings s = settings();
    if (budget) s.budget = *budget;
    velk::auth::CasCredentials credentials(school.username, school.password);
    velk::fakes::run(io, hub::refresh_at_login(io, std::move(s), cache, std::move(user_id), credentials));
  }

  // An entry from an earlier login.
  void cache_seed() {
    velk::fakes::run(io, cache.set_local("hub:ue:12345", R"([{"code":"OLD1","full_code":"UE-OLD1","name":"","ects":3.0,"semester_label":"","semester":null,"chrono":null,"year":"","status":""}])", 3600));
  }

  std::optional<std::vector<hub::HubUe>> cached(std::string user_id = "12345") {
    return velk::fakes::run(io, hub::cached_ues(cache, std::move(user_id)));
  }

  // Adds the hub's token and session cookie to the secrets that must not be logged. The call is
  // qualified because this function hides the one of the same name in the base.
  void expect_clean_log() const { SsoServiceTest::expect_clean_log({FakeHub::kToken, FakeHub::kShibCookie}); }
};

TEST_F(HubTest, SignInGivesTheTokenAndTheUnitsAreStoredForThirtyDays) {
  refresh();
  auto units = cached();
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].full_code, "UE-INF101-2024");
  EXPECT_EQ((*units)[1].ects, 2.5);
  EXPECT_TRUE(logged("INFO Hub: 2 UE pour 12345"));

  // The whole road, as a browser takes it.
  auto first = fake.requests_to(FakeHub::kHost, "/comp2/back/api/login");
  // The same address serves twice: the GET starts the sign-on, and the POST, sent once the session
  // is open, returns the token.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].method, "GET");
  EXPECT_EQ(first[0].header("Accept"), "application/json");
  EXPECT_EQ(first[1].method, "POST");
  EXPECT_EQ(first[1].header("X-Requested-With"), "XMLHttpRequest");
  EXPECT_TRUE(first[1].body.empty());
  auto wayf = fake.requests_to(FakeSchool::kIdpHost, "/idp/wayf");
  // The first request shows the choice of identity provider and the second submits it.
  ASSERT_EQ(wayf.size(), 2u);
  EXPECT_EQ(wayf[1].target, "/idp/wayf?choice=1&lang=fr");
  velk::fakes::Pairs choice{{"user_idp", velk::fakes::FakeServiceProvider::kEntityId}, {"Select", "Select"}};
  EXPECT_EQ(wayf[1].form, choice);
  auto results = fake.requests_to(FakeHub::kHost, "/comp2/back/api/resultat_ue/12345");
  ASSERT_EQ(results.size(), 1u);
  // The results are asked for with the token from the login answer.
  EXPECT_EQ(results[0].header("Authorization"), std::string("Bearer ") + FakeHub::kToken);
  EXPECT_EQ(results[0].header("Accept"), "application/json");
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.header("User-Agent"), velk::http::kBrowserUserAgent);
  }
  // The password passes through a walk over several hosts and may be posted to the CAS alone.
  expect_password_only_at_cas();
  expect_clean_log();

  // One second before the end of the lifetime the entry is still there. Two seconds more put the
  // clock one second past it.
  clock->advance(std::chrono::seconds(hub::kUeTtlSeconds) - 1s);
  EXPECT_TRUE(cached());
  clock->advance(2s);
  EXPECT_FALSE(cached());
}

// set bends the fake before the sign-on, and check examines the recorded requests afterwards.
struct RoadCase {
  const char* name;
  std::function<void(FakeHub&)> set;
  std::function<void(const HubTest&)> check;
};

// Found by GoogleTest through the argument's namespace. Without it a failing case would be printed
// as raw bytes instead of its name.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

struct HubRoadTest : HubTest, ::testing::WithParamInterface<RoadCase> {};

// Every variant must end with the same two units; only the road differs.
TEST_P(HubRoadTest, RoadVariantsStillReachTheUnits) {
  GetParam().set(hub_fake);
  auto units = fetch();
  ASSERT_TRUE(units);
  EXPECT_EQ(units->size(), 2u);
  GetParam().check(*this);
  expect_password_only_at_cas();
}

// The last two variants sit exactly on the limits: 7 artifact forms after the SAML answer make 8
// posts, and 9 extra hops make a walk of 12 requests. One more of either fails, as the tests below
// show. GoogleTest accepts only letters, digits and underscores in the generated names, so the
// case names have no spaces.
INSTANTIATE_TEST_SUITE_P(
    Variants, HubRoadTest,
    ::testing::Values(
        RoadCase{"FallbackStartWhenTheLoginApiGivesNoLocation", [](FakeHub& h) { h.login_redirects = false; },
                 [](const HubTest& t) {
                   auto entry = t.fake.requests_to(FakeHub::kHost, "/Shibboleth.sso/Login");
                   ASSERT_EQ(entry.size(), 1u);
                   // The hub's own address is passed as the target without being encoded.
                   EXPECT_EQ(entry[0].target, "/Shibboleth.sso/Login?target=https://hub.test/comp2/");
                 }},
        RoadCase{"NoWayfGoesStraightToTheCas", [](FakeHub& h) { h.wayf = false; },
                 [](const HubTest& t) {
                   EXPECT_EQ(t.fake.requests_to(FakeSchool::kIdpHost, "/idp/wayf").size(), 0u);
                   EXPECT_EQ(t.count(FakeSchool::kCasHost, "POST", "/cas/login"), 1u);
                 }},
        RoadCase{"LandingPageTokenNeedsNoLoginPost", [](FakeHub& h) { h.landing_token = true; },
                 [](const HubTest& t) { EXPECT_EQ(t.count(FakeHub::kHost, "POST", "/comp2/back/api/login"), 0u); }},
        RoadCase{"ShibbolethPathOnTheHubIsNotTheHub", [](FakeHub& h) { h.acs_forms = 1; },
                 [](const HubTest& t) {
                   EXPECT_EQ(t.count(FakeHub::kHost, "POST", "/Shibboleth.sso/SAML2/Artifact"), 1u);
                 }},
        RoadCase{"ConsentIsAnsweredWithoutItsRefusal", [](FakeHub& h) { h.consent = true; },
                 [](const HubTest& t) {
                   auto consent = t.fake.requests_to(FakeSchool::kIdpHost, "/idp/consent-sp");
                   ASSERT_EQ(consent.size(), 1u);
                   velk::fakes::Pairs proceed{{"_eventId_proceed", "Accepter"}};
                   // Only the accepting button is sent. Including the refusal would submit both
                   // answers at once.
                   EXPECT_EQ(consent[0].form, proceed);
                 }},
        RoadCase{"EighthPostMayReachTheHub", [](FakeHub& h) { h.acs_forms = 7; }, [](const HubTest&) {}},
        RoadCase{"TwelveRequestWalkIsWithinTheLimit", [](FakeHub& h) { h.wayf_hops = 9; }, [](const HubTest&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::function<void(FakeHub&, FakeSchool&)> set;
  const char* line;  // the log line that tells why, "" for none
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

struct HubFailTest : HubTest, ::testing::WithParamInterface<FailCase> {};

TEST_P(HubFailTest, FailuresGiveNothingAndSayWhy) {
  cache_seed();
  GetParam().set(hub_fake, school);
  refresh();
  // An empty line means that the case is expected to fail without a message of its own, so only
  // the cache is checked.
  if (*GetParam().line) {
    EXPECT_TRUE(logged(GetParam().line)) << ::testing::PrintToString(capture.lines());
  }
  // An older entry stays as it was.
  auto units = cached();
  ASSERT_TRUE(units);
  // Covers the empty list of units too: a successful answer with no unit does not replace an older
  // entry.
  EXPECT_EQ((*units)[0].code, "OLD1");
  expect_password_only_at_cas();
  expect_clean_log();
}

// The first cases break the walk, the next ones the login answer, and the last ones the results. A
// login form outside the CAS ends the walk before the password is filled in, which the check on
// the password confirms. With 10 hops the walk would need a thirteenth request and is stopped.
INSTANTIATE_TEST_SUITE_P(
    Variants, HubFailTest,
    ::testing::Values(
        FailCase{"CasFormOnTheIdp", [](FakeHub&, FakeSchool& s) { s.cas_page = "cas_login_off_host.html"; },
                 "WARN Hub SSO: formulaire de connexion hors du CAS, abandon"},
        FailCase{"PageWithoutForm", [](FakeHub&, FakeSchool& s) { s.cas_page = "no_form.html"; }, ""},
        FailCase{"WalkNeedsAThirteenthRequest", [](FakeHub& h, FakeSchool&) { h.wayf_hops = 10; },
                 "WARN Hub SSO: trop de redirections"},
        FailCase{"StuckOnAPageWithoutForm", [](FakeHub& h, FakeSchool&) { h.callback_without_form = true; },
                 "WARN Hub SSO: bloqué sur https://idp.test/idp/callback"},
        FailCase{"FormToAnUnknownHost", [](FakeHub& h, FakeSchool&) { h.post_elsewhere = true; },
                 "WARN Hub SSO: formulaire vers un hôte inconnu, abandon"},
        FailCase{"LoginApiStillRedirects",
                 [](FakeHub& h, FakeSchool&) { h.after_saml = FakeHub::LoginAfterSaml::Redirect; },
                 "WARN Hub SSO: session non ouverte après le SAML"},
        FailCase{"LoginApiWithoutToken",
                 [](FakeHub& h, FakeSchool&) { h.after_saml = FakeHub::LoginAfterSaml::NoToken; },
                 "WARN Hub SSO: pas de jeton dans /api/login"},
        FailCase{"ResultsRedirected", [](FakeHub& h, FakeSchool&) { h.results_redirect = true; },
                 "WARN Hub: resultat_ue renvoie vers la connexion, session perdue"},
        FailCase{"ResultsNotJson", [](FakeHub& h, FakeSchool&) { h.results_body = "<html>panne</html>"; },
                 "WARN Hub: resultat_ue illisible (HTTP 200): NotJson"},
        FailCase{"ResultsRefused",
                 [](FakeHub& h, FakeSchool&) {
                   // The HTTP status and the code inside the body are set separately; the expected
                   // log line shows 401 for both.
                   h.results_status = 401;
                   h.results_body = R"({"status_code":401})";
                 },
                 "WARN Hub: resultat_ue illisible (HTTP 401): Rejected(401)"},
        FailCase{"NoUnits", [](FakeHub& h, FakeSchool&) { h.results_body = R"({"status_code":200,"data":[]})"; },
                 "INFO Hub: aucune UE pour 12345"}),
    [](const auto& info) { return std::string(info.param.name); });

// One post of the SAML answer and seven of artifact forms use up the limit of eight, so the last
// of the eight forms is never sent.
TEST_F(HubTest, EightFormsWithoutTheHubPostNoNinth) {
  hub_fake.acs_forms = 8;
  EXPECT_FALSE(fetch());
  // The SAML answer and seven artifact forms: eight posts of client B.
  EXPECT_EQ(count(FakeHub::kHost, "POST", "/Shibboleth.sso/SAML2/POST"), 1u);
  EXPECT_EQ(count(FakeHub::kHost, "POST", "/Shibboleth.sso/SAML2/Artifact"), 7u);
  EXPECT_TRUE(logged("WARN Hub SSO: jamais revenu sur le hub"));
}

// An id needs 1 to 12 digits: thirteen digits, a letter and an empty id are refused before
// anything is sent, and twelve digits pass.
TEST_F(HubTest, UnexpectedUserIdsRequestNothing) {
  for (const char* id : {"1234567890123", "12a45", ""}) {
    SCOPED_TRACE(id);
    // A new capture for each id, so that the warning of an earlier one cannot satisfy the check.
    capture = velk::support::log::Capture{};
    refresh(id);
    EXPECT_TRUE(logged("WARN Hub: identifiant inattendu, rien demandé"));
  }
  // Checked before the accepted id is tried, since that one does send requests.
  EXPECT_TRUE(fake.requests().empty());
  refresh("123456789012");
  EXPECT_TRUE(cached("123456789012"));
}

TEST_F(HubTest, BudgetAbandonsASlowSignIn) {
  cache_seed();
  // The answer would take 5 s and the budget is 400 ms. The bound of 3 s lies between the two: it
  // leaves room for a slow machine and still proves that the answer was not waited for.
  hub_fake.results_delay = 5s;
  const auto started = std::chrono::steady_clock::now();
  refresh("12345", 400ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(logged("WARN Hub: trop long, abandonné"));
  EXPECT_LT(took, 3s);
  EXPECT_EQ((*cached())[0].code, "OLD1");
}

TEST_F(HubTest, BudgetStopsTheSignInWhereItStands) {
  // Spent before the first request: nothing goes out at all.
  refresh("12345", 0ms);
  EXPECT_TRUE(logged("WARN Hub: trop long, abandonné"));
  EXPECT_TRUE(fake.requests().empty());
}

// A missing entry, an empty list and JSON of another shape all read as nothing. Reading the cache
// never falls back to asking the hub.
TEST_F(HubTest, CachedUnitsNeedAUsableNonEmptyEntry) {
  EXPECT_FALSE(cached());
  velk::fakes::run(io, cache.set_local("hub:ue:12345", "[]", 60));
  EXPECT_FALSE(cached());
  velk::fakes::run(io, cache.set_local("hub:ue:12345", "{\"not\":\"a list\"}", 60));
  EXPECT_FALSE(cached());
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HubAddress, OnTheHubMeansItsHostOutsideShibboleth) {
  struct Case {
    const char* url;
    bool on;
  } cases[] = {
      {"https://hub.test/comp2/", true},
      {"http://hub.test/comp2/", true},
      {"https://HUB.test:8443/", true},
      {"https://hub.test/Shibboleth.sso/SAML2/POST", false},
      {"https://hub.test/shibboleth.sso/x", true},
      {"https://sub.hub.test/comp2/", false},
      {"https://idp.test/comp2/", false},
      {"/comp2/", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub::is_on_hub(c.url, "hub.test"), c.on) << c.url;
}

TEST(HubAddress, LoggedAddressesLoseTheirQuery) {
  EXPECT_EQ(hub::loggable_url("https://cas.test/cas/login?ticket=ST-1#x"), "https://cas.test/cas/login");
  // 17 characters of address and 200 of path are cut to the default limit of 100.
  EXPECT_EQ(hub::loggable_url("https://hub.test/" + std::string(200, 'a')).size(), 100u);
  // The limit counts characters, not bytes: 17 of address and one é make 18, although é takes two
  // bytes in UTF-8. Cutting by bytes would split the letter.
  EXPECT_EQ(hub::loggable_url("https://hub.test/éé", 18), "https://hub.test/é");
}

}  // namespace
