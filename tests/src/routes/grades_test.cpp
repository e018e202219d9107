/*
 * Drives GET /api/grades end to end against a fake intranet, a fake push service and an in-memory
 * cache on a hand-moved clock. A test sets the page the intranet exports, calls the route, then
 * checks three things: the answer, what the cache now holds, and which requests or push messages
 * reached the fakes. The cached report, the seen list, the unit codes and the announced marks are
 * separate entries, so a test can drop the report alone and have the next read compared with the
 * one before. Push is off until a test turns it on, and devices must be subscribed before the read
 * that should reach them.
 */
#include "src/routes/grades.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hub.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/auth/pass_health.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/modules/grades.hpp"
#include "src/modules/push.hpp"
#include "src/app/router.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/intranet_records.hpp"
#include "tests/fakes/push_service.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/edit_config.hpp"

namespace {

using namespace std::chrono_literals;
namespace grades = velk::modules::grades;
namespace push = velk::modules::push;
using velk::fakes::FakeRecords;
using velk::fakes::Page;
using velk_core::models::GradesReport;
using velk_core::models::UeGrades;

// One unit of a report page: its code and the mark of its single
// evaluation, none for an evaluation not graded yet.
struct Unit {
  std::string code;
  std::optional<std::string> mark;
};

// Each unit gets one title row and one evaluation row, so its average is its mark: "12" comes out
// as 12.0. A unit without a mark has "ABS" in the mark cell, which yields a unit with no average
// rather than a unit missing from the report.
std::string report_page(const std::vector<Unit>& units) {
  std::string page = "<html><body><div>RELEVE DE NOTES</div><div>Zoé KARVOSE</div><table>";
  for (const auto& u : units) {
    page += "<tr><td class=\"a136c\">Evaluation " + u.code + " - Cours</td></tr>";
    page += "<tr><td class=\"a145c\">Examen</td><td></td><td class=\"a153c\">1</td><td class=\"a157c\">" +
            u.mark.value_or("ABS") + "</td></tr>";
  }
  return page + "</table></body></html>";
}

// Members are built in declaration order, and vazu and service are constructed from fake, so fake
// has to stay above them.
struct GradesApiTest : ::testing::Test {
  velk::testing::ApiHarness app{[](velk::context::config::Config& c) { c.addresses.pass_base = "https://vazu.test"; }};
  velk::fakes::FakeServer fake;
  FakeRecords vazu{fake};
  velk::fakes::PushService service{fake};
  // Shared with the cache made in SetUp, so moving this clock expires cache entries without any
  // real waiting.
  std::shared_ptr<velk::cache::mem::ManualClock> clock = std::make_shared<velk::cache::mem::ManualClock>();
  velk::fakes::VapidKeys vapid = velk::fakes::VapidKeys::make();

  // The order matters: the session store is built on the new cache, and the sign-in writes to that
  // store. Calling this again in mid-test gives an empty cache and a signed-in student once more.
  void SetUp() override {
    auto& state = *app.state;
    state.cache = velk::cache::Cache::in_memory(clock);
    state.sessions = velk::session::SessionStore(state.cache, velk::session::Lifetime{});
    state.use_transport(fake.client_options({}));
    app.sign_in(student());
  }
  // The user id is the "12345" that the tests put in their cache keys; the two must change
  // together.
  static velk::session::UserSession student() {
    velk::session::UserSession session;
    session.auth = velk::fakes::student_cookies();
    session.user_id = "12345";
    session.group_id = "g1";
    return session;
  }
  // Time passes; the student has signed in again meanwhile.
  void advance(std::uint64_t seconds) {
    clock->advance(std::chrono::seconds(seconds));
    app.sign_in(student());
  }

  void enable_push() {
    velk::testing::edit_config(*app.state).push = velk::context::config::PushConfig{vapid.public_key, vapid.private_key, "mailto:ops@velk.test"};
  }
  void subscribe(const std::string& device) {
    // In a helper, a failed ASSERT leaves only the helper; the test itself goes on and then fails
    // on its missing deliveries.
    ASSERT_TRUE(app.await(push::store_subscription(app.state->cache, "12345", service.add_device(device))));
  }

  // Calls the route directly, without the route table. The default is the signed-in session;
  // nullopt sends a request with no session.
  velk::web::Response get(std::optional<std::string> session = "sid") {
    return app.route("GET", "/api/grades", velk::testing::ApiHarness::request("GET", "/api/grades", session));
  }
  // A fresh read of `units`: the stored report is dropped first.
  velk::web::Response read_fresh(const std::vector<Unit>& units) {
    vazu.exported = Page{report_page(units)};
    // Only the report goes. The seen list, the unit codes and the announced marks stay, so two
    // calls in a row act as two successive polls whose difference may be announced.
    app.await(app.state->cache.del(grades::report_key("12345")));
    auto answer = get();
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A caller that relies
    // on the status has to check it itself.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer;
  }

  // An absent key gives nullopt, while a stored empty list gives an optional holding an empty
  // vector. The tests on the seen list depend on that difference.
  template <class T>
  std::optional<T> stored(const std::string& key) {
    return app.await(app.state->cache.get<T>(key));
  }
  // Counts the requests for the viewer page since the test began, so a cache hit leaves the number
  // unchanged.
  std::size_t report_reads() const { return fake.requests_to(FakeRecords::kHost, FakeRecords::kViewerPath).size(); }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    // A delivery without a readable payload still takes its place in the list, so it breaks the
    // comparison instead of vanishing from it.
    for (const auto& d : service.deliveries()) out.push_back(d.payload.value_or("<unreadable>"));
    return out;
  }
};

// Compared with the delivered payload as text, so the order of the members and the accented
// letters count too.
std::string new_grade_json(const std::string& code) {
  return R"({"title":"Nouvelle note","body":"Une note est tombée en )" + code + R"(.","url":"/grades"})";
}

TEST_F(GradesApiTest, FreshReadIsKeptAndServedFromTheCacheUntilItExpires) {
  const auto first = read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("x-velk-cache"), "miss");
  const auto report = velk_core::json::from_string<GradesReport>(first.body);
  ASSERT_TRUE(report.ok()) << first.body;
  ASSERT_EQ(report->ues.size(), 2u);
  EXPECT_EQ(report->ues[0].weighted_average, 12.0);
  EXPECT_FALSE(report->ues[1].weighted_average);
  EXPECT_EQ(report->ues[0].ects, 6.0);
  // The cached text is the very body that was answered, which is why a later hit can be compared
  // byte for byte.
  EXPECT_EQ(app.await(app.state->cache.get_raw(grades::report_key("12345"))), first.body);
  EXPECT_EQ(stored<std::vector<std::string>>(grades::ue_codes_key("12345")),
            (std::vector<std::string>{"INF110", "MTS110"}));
  EXPECT_EQ(report_reads(), 1u);

  // The grades changed on the intranet, but the stored report answers.
  vazu.exported = Page{report_page({{"INF110", "12"}, {"MTS110", "15"}})};
  const auto second = get();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("x-velk-cache"), "hit");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(report_reads(), 1u);

  // Moves by exactly the lifetime: the entry must already be gone when its age equals the limit.
  // The new read then shows the 15 in MTS110, so its body differs.
  advance(app.state->config->grades_cache_ttl);
  const auto third = get();
  EXPECT_EQ(third.header("x-velk-cache"), "miss");
  EXPECT_NE(third.body, first.body);
  EXPECT_EQ(report_reads(), 2u);
}

TEST_F(GradesApiTest, NewlyGradedUnitIsAnnouncedOnceToEveryDevice) {
  enable_push();
  subscribe("phone");
  subscribe("laptop");

  // The first read is the reference: nothing is announced.
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}, {"ENT120", std::nullopt}});
  EXPECT_TRUE(service.deliveries().empty());
  // The list holds the units that have an average, not every unit in the report.
  EXPECT_EQ(stored<std::vector<std::string>>(grades::seen_key("12345")), std::vector<std::string>{"INF110"});

  read_fresh({{"INF110", "12"}, {"MTS110", "9"}, {"ENT120", std::nullopt}});
  // One newly graded unit on two devices gives two identical messages.
  EXPECT_EQ(payloads(), (std::vector<std::string>{new_grade_json("MTS110"), new_grade_json("MTS110")}));
  EXPECT_TRUE(app.await(app.state->cache.exists(grades::announced_key("12345", "MTS110"))));

  // Still graded, and a new mark in an already graded unit: nothing new.
  read_fresh({{"INF110", "16"}, {"MTS110", "9"}, {"ENT120", std::nullopt}});
  EXPECT_EQ(service.deliveries().size(), 2u);

  // Two units at once give one message each.
  read_fresh({{"INF110", "16"}, {"MTS110", "9"}, {"ENT120", "11"}, {"RES110", "13"}});
  // Two earlier messages plus two units on two devices make 6. RES110 was in no earlier report: a
  // unit that first appears already graded counts as new.
  EXPECT_EQ(service.deliveries().size(), 6u);
  // Messages are grouped by unit and then by device: 2 and 3 are for ENT120, 4 and 5 for RES110.
  EXPECT_EQ(payloads()[2], new_grade_json("ENT120"));
  EXPECT_EQ(payloads()[4], new_grade_json("RES110"));
}

TEST_F(GradesApiTest, ReappearingAverageWaitsForItsMarkToLapse) {
  enable_push();
  subscribe("phone");
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  read_fresh({{"INF110", "12"}, {"MTS110", "9"}});
  ASSERT_EQ(service.deliveries().size(), 1u);

  // The average disappears and comes back, as when the school withdraws a mark for a while. The
  // announced mark from the first time is still alive and holds back a second message.
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  read_fresh({{"INF110", "12"}, {"MTS110", "9"}});
  EXPECT_EQ(service.deliveries().size(), 1u);

  advance(grades::kAnnouncedTtlSeconds);
  // With the mark lapsed, the same disappearance and return is announced again, which brings the
  // single phone to two messages.
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  read_fresh({{"INF110", "12"}, {"MTS110", "9"}});
  EXPECT_EQ(payloads(), (std::vector<std::string>{new_grade_json("MTS110"), new_grade_json("MTS110")}));
}

TEST_F(GradesApiTest, WithoutPushSettingsNewUnitsAreOnlyMarked) {
  subscribe("phone");
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  read_fresh({{"INF110", "12"}, {"MTS110", "9"}});
  EXPECT_TRUE(service.deliveries().empty());
  // The mark is written even though nothing could be sent.
  EXPECT_TRUE(app.await(app.state->cache.exists(grades::announced_key("12345", "MTS110"))));

  // Settings added later do not announce a unit already marked.
  enable_push();
  // MTS110 has to lose its average first; otherwise it would simply be an already seen unit, and
  // the test would say nothing about the mark.
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  read_fresh({{"INF110", "12"}, {"MTS110", "9"}});
  EXPECT_TRUE(service.deliveries().empty());
}

TEST_F(GradesApiTest, PageWithoutReportIsAnsweredButChangesNothing) {
  enable_push();
  subscribe("phone");
  const std::string empty = "<html><body>Aucun relevé</body></html>";

  // As a first read it sets no reference: the next good read is the reference.
  vazu.exported = Page{empty};
  const auto blank = get();
  EXPECT_EQ(blank.status, 200);
  EXPECT_EQ(blank.header("x-velk-cache"), "miss");
  EXPECT_TRUE(velk_core::json::from_string<GradesReport>(blank.body)->ues.empty());
  // Nothing is stored at all, not even an empty list. An empty list would make INF110 look newly
  // graded on the next read.
  EXPECT_FALSE(stored<std::vector<std::string>>(grades::seen_key("12345")));
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  EXPECT_TRUE(service.deliveries().empty());

  // Later it keeps the codes and the seen list, and is read again next time.
  vazu.exported = Page{empty};
  // The good read above stored its report, which would otherwise answer here as a hit.
  app.await(app.state->cache.del(grades::report_key("12345")));
  EXPECT_EQ(get().header("x-velk-cache"), "miss");
  // A second miss with no deletion in between shows that the empty report was not cached.
  EXPECT_EQ(get().header("x-velk-cache"), "miss");
  EXPECT_FALSE(app.await(app.state->cache.exists(grades::report_key("12345"))));
  EXPECT_EQ(stored<std::vector<std::string>>(grades::seen_key("12345")), std::vector<std::string>{"INF110"});
  EXPECT_EQ(stored<std::vector<std::string>>(grades::ue_codes_key("12345")),
            (std::vector<std::string>{"INF110", "MTS110"}));

  // Once the marks have lapsed, a blip must not announce the graded units again.
  advance(grades::kAnnouncedTtlSeconds);
  // With no marks left, only the seen list can keep INF110 quiet. Had the empty page cleared that
  // list, this read would announce it.
  read_fresh({{"INF110", "12"}, {"MTS110", std::nullopt}});
  EXPECT_TRUE(service.deliveries().empty());
}

TEST_F(GradesApiTest, UnitWithoutAnyGradeIsNotInTheSeenListButGradedOnesAre) {
  // A report whose units are all ungraded is a real report: it stores an
  // empty list, and every unit graded later is new.
  enable_push();
  subscribe("phone");
  read_fresh({{"INF110", std::nullopt}, {"MTS110", std::nullopt}});
  // The comparison also requires the key to exist: an absent list would be nullopt and would not
  // equal an empty vector.
  EXPECT_EQ(stored<std::vector<std::string>>(grades::seen_key("12345")), std::vector<std::string>{});
  read_fresh({{"INF110", "12"}, {"MTS110", "8"}});
  EXPECT_EQ(payloads(), (std::vector<std::string>{new_grade_json("INF110"), new_grade_json("MTS110")}));
}

TEST_F(GradesApiTest, ReportFailuresGiveTheUniformAnswersAndKeepNothing) {
  namespace health = velk::auth::pass_health;
  struct Case {
    const char* name;
    Page viewer;
    int status;
    std::string_view body;
    // False means that the stored session is dropped and that the answer expires its cookie; true
    // means neither happens.
    bool session_kept;
  };
  // Only a lost session costs the student the sign-in. An intranet that fails, or a viewer page
  // with no export address to follow, gives 502 and leaves the session usable.
  const Case cases[] = {
      {"lost session", Page::lost(), 401, health::kSessionLostBody, false},
      {"unreachable", Page::broken(), 502, health::kUnreachableBody, true},
      {"no export address", Page{"<html><body>rapport</body></html>"}, 502, health::kUnreachableBody, true},
  };
  for (const auto& c : cases) {
    // The lost-session case removes "sid", so each case starts from a new cache and a new sign-in.
    SetUp();
    vazu.viewer = c.viewer;
    const auto answer = get();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    const auto cookie = answer.header("set-cookie");
    // An answer with no set-cookie header counts as not clearing the cookie, which is what the
    // kept sessions expect.
    EXPECT_EQ(cookie && cookie->find("Max-Age=0") != std::string::npos, !c.session_kept) << c.name;
    EXPECT_EQ(app.await(app.state->sessions.get("sid")).has_value(), c.session_kept) << c.name;
    for (const auto& key : {grades::report_key("12345"), grades::seen_key("12345"), grades::ue_codes_key("12345")}) {
      EXPECT_FALSE(app.await(app.state->cache.exists(key))) << c.name << " " << key;
    }
  }
}

TEST_F(GradesApiTest, CreditsComeFromHubCacheAndTableBeforeTheCatalogue) {
  velk_core::hub::HubUe hub_unit;
  hub_unit.code = "HUB10";
  hub_unit.ects = 7;
  // Each of the three units has one source for its credits: HUB10 gets 7 from the hub's cached
  // units, CAC20 gets 2.5 from its own cache entry, and INF110 gets 6 with neither entry set.
  app.await(app.state->cache.set("hub:ue:12345", std::vector{hub_unit}, 3600));
  app.await(app.state->cache.set("ects:CAC20", 2.5, 3600));

  const auto known = read_fresh({{"HUB10", "10"}, {"CAC20", "10"}, {"INF110", "10"}});
  const auto report = velk_core::json::from_string<GradesReport>(known.body);
  ASSERT_TRUE(report.ok()) << known.body;
  std::vector<double> ects;
  for (const auto& ue : report->ues) ects.push_back(ue.ects);
  EXPECT_EQ(ects, (std::vector<double>{7, 2.5, 6}));
  EXPECT_TRUE(fake.requests_to(FakeRecords::kHost, FakeRecords::kPortalPath).empty());
  EXPECT_TRUE(fake.requests_to(FakeRecords::kHost, FakeRecords::kResultsPath).empty());

  // An unknown code opens the catalogue once and ends at the default.
  const auto unknown = read_fresh({{"INF110", "10"}, {"XYZ10", "10"}});
  // The requests were still at zero after the first read, so this one is due to XYZ10 alone. The
  // catalogue does not know it either, hence the 3.0 below.
  EXPECT_EQ(fake.requests_to(FakeRecords::kHost, FakeRecords::kPortalPath).size(), 1u);
  EXPECT_FALSE(fake.requests_to(FakeRecords::kHost, FakeRecords::kResultsPath).empty());
  EXPECT_EQ(velk_core::json::from_string<GradesReport>(unknown.body)->ues.at(1).ects, 3.0);
}

// The hub's credits need the password, so only a sign-in reads them; the
// session keeps them, and a session restored after a restart (its sealed
// record, on a fresh cache) gives the grades the sign-in gave.
TEST_F(GradesApiTest, ARestoredSessionGivesTheGradesTheSignInGave) {
  velk_core::hub::HubUe hub_unit;
  hub_unit.code = "HUB10";
  hub_unit.ects = 7;
  velk::session::UserSession signed_in = student();
  // The credits are put in the session as well as in the cache, because the cache entry will not
  // outlive the restart.
  signed_in.hub_ects = velk_core::hub::ects_by_code({hub_unit});
  app.sign_in(signed_in);
  app.await(app.state->cache.set("hub:ue:12345", std::vector{hub_unit}, 3600));
  const std::vector<Unit> units = {{"HUB10", "16"}, {"INF110", "12"}};
  const auto before = read_fresh(units);

  // The restart: nothing of the cache is left; the session comes back from
  // its sealed form.
  const auto sealed = velk_core::json::to_string(signed_in);
  // The session passes through its JSON text, so a field left out of the serialization, hub_ects
  // among them, would be lost here and change the grades below.
  auto restored = velk_core::json::from_string<velk::session::UserSession>(sealed);
  ASSERT_TRUE(restored.ok());
  auto& state = *app.state;
  // The hub entry goes with the old cache, so the 7 credits of HUB10 can now come only from the
  // session. The session store has to be rebuilt too, since it was made on the old cache.
  state.cache = velk::cache::Cache::in_memory(clock);
  state.sessions = velk::session::SessionStore(state.cache, velk::session::Lifetime{});
  app.sign_in(*restored);
  const auto after = read_fresh(units);
  EXPECT_EQ(after.body, before.body);
  const auto report = velk_core::json::from_string<GradesReport>(after.body);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->ues.at(0).ects, 7.0);
  // The credits were not fetched again from the catalogue, which could have hidden their loss.
  EXPECT_TRUE(fake.requests_to(FakeRecords::kHost, FakeRecords::kPortalPath).empty());
}

// A report page that names no charset in its header is read as a browser
// reads it: its <meta>, else windows-1252 for bytes that are not UTF-8.
TEST_F(GradesApiTest, AReportWithoutADeclaredCharsetIsReadAsABrowserReadsIt) {
  const std::string utf8 = report_page({{"INF110", "12"}});
  const auto as_utf8 = read_fresh({{"INF110", "12"}});
  // Makes sure the accented name reaches the body; without it, equal bodies would prove nothing
  // about the charset.
  ASSERT_NE(as_utf8.body.find("Zoé KARVOSE"), std::string::npos);
  for (const char* meta : {"", "<meta charset=\"windows-1252\">"}) {
    SCOPED_TRACE(meta);
    std::string page = meta;
    // There is no increment because next() moves i past the character it decodes.
    for (std::size_t i = 0; i < utf8.size();) {
      const char32_t c = velk_core::unicode::next(utf8, i);
      ASSERT_LE(c, 0xFFu);
      // Rewrites the page with one byte per character: "é" is C3 A9 in UTF-8 and becomes the
      // single byte E9, which is also its windows-1252 code. A lone E9 before "<" or a space is
      // not valid UTF-8, so the case without a <meta> has to fall back.
      page.push_back(static_cast<char>(c));
    }
    vazu.exported = Page{page, 200, {{"Content-Type", "text/html"}}};
    // Without this, the report of the previous read would answer as a hit and the new page would
    // never be decoded.
    app.await(app.state->cache.del(grades::report_key("12345")));
    const auto answer = get();
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, as_utf8.body);
  }
}

TEST_F(GradesApiTest, CodeListKeepsDuplicatesAndSurvivesAnEmptyReport) {
  GradesReport report;
  for (const char* code : {"INF110", "MTS110", "INF110"}) {
    UeGrades ue;
    ue.ue_code = code;
    report.ues.push_back(ue);
  }
  // Calls the function directly, since a duplicated code and an empty report are easier to give as
  // a value than as a page.
  app.await(grades::remember_user_ue_codes(app.state->cache, "12345", report));
  const std::vector<std::string> expected{"INF110", "MTS110", "INF110"};
  EXPECT_EQ(stored<std::vector<std::string>>(grades::ue_codes_key("12345")), expected);
  // An empty report must leave the earlier list in place rather than replace it with an empty one.
  app.await(grades::remember_user_ue_codes(app.state->cache, "12345", GradesReport{}));
  EXPECT_EQ(stored<std::vector<std::string>>(grades::ue_codes_key("12345")), expected);
}

TEST_F(GradesApiTest, NoSessionIsABare401AndTheRouteIsMountedOnTheDesktop) {
  // No session at all and a session id the store does not know must give the same answer.
  for (const auto& session : {std::optional<std::string>{}, std::optional<std::string>{"unknown"}}) {
    const auto answer = get(session);
    EXPECT_EQ(answer.status, 401);
    EXPECT_TRUE(answer.body.empty());
  }
  // The refusal comes before any request for the report.
  EXPECT_EQ(report_reads(), 0u);

  vazu.exported = Page{report_page({{"INF110", "12"}})};
  auto router = velk::app::router::table_router<velk::app::Services>(velk::app::router::route_table(), velk::app::build_services(*app.state), true);
  auto dispatch = router.dispatch(velk::testing::ApiHarness::request("GET", "/api/grades"));
  const auto answer = app.await(std::move(dispatch));
  EXPECT_EQ(answer.status, 200);
  // A miss also shows that the two refused requests left no report in the cache.
  EXPECT_EQ(answer.header("x-velk-cache"), "miss");
}

}  // namespace
