/*
 * Checks how a year of agenda events becomes a list of weeks, how a composed sheet is reported,
 * and what the weeks and pairing routes answer. The route tests seed the year and the sheet lookup
 * in the cache of a hosted application, sign in as one user and send requests through the bound
 * row. Services are rebuilt from the state for each request, so seeds and configuration edits made
 * between requests count. The year scan and the teacher backfill are replaced by counters, which
 * show when a request would start them.
 */
#include "src/emargement/weeks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/emargement/records.hpp"
#include "core/json.hpp"
#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/ue_pairing.hpp"
#include "tests/support/hosted_app.hpp"
#include "tests/support/edit_config.hpp"

namespace velk::emargement {
namespace {

namespace asio = boost::asio;
namespace json = velk_core::json;
using ::velk::session::UserSession;
using velk_core::emargement::SheetLookup;
using velk_core::emargement::composed::GapField;
using velk_core::emargement::composed::GapReason;

AgendaEvent lesson(std::string date, std::string start = "08:00:00", std::string end = "10:00:00",
                   std::vector<std::string> teachers = {"M. Prof"}) {
  AgendaEvent e;
  // Has to come before the moves below, which empty both strings.
  e.id = date + start;
  e.title = "Cours";
  e.date = std::move(date);
  e.start = std::move(start);
  e.end = std::move(end);
  e.teachers = std::move(teachers);
  return e;
}

TEST(WeeksOf, OneSortedWeekPerMondayWithItsTotals) {
  // Given out of order on purpose. Neither the hyphenated date nor 31 February can be placed in a
  // week, so four of the six events remain, two in each week.
  const std::vector<AgendaEvent> events = {
      lesson("20250924", "08:00:00", "10:00:00"),  // week 39
      lesson("20250917", "14:00:00", "15:30:00"),  // week 38
      lesson("20250915", "08:00:00", "10:00:00"),  // week 38
      lesson("2025-09-16"), lesson("20250231"),    // no week
      lesson("20250925", "08:00:00", ""),          // week 39, no duration
  };
  const auto weeks = weeks_of(events, {}, {});
  ASSERT_EQ(weeks.size(), 2u);
  EXPECT_EQ(weeks[0].key, "20250915");
  EXPECT_EQ(weeks[0].monday, "15/09/2025");
  EXPECT_EQ(weeks[0].friday, "19/09/2025");
  EXPECT_EQ(weeks[0].week, 38u);
  EXPECT_EQ(weeks[0].slots, 2u);
  // 2:00 on Monday plus 1:30 on Wednesday.
  EXPECT_EQ(weeks[0].total, "3:30");
  EXPECT_FALSE(weeks[0].partial);
  EXPECT_EQ(weeks[1].key, "20250922");
  EXPECT_EQ(weeks[1].total, "2:00");
  // The lesson without an end adds nothing to the 2:00 total, and marks the week as partial
  // instead.
  EXPECT_TRUE(weeks[1].partial);
  EXPECT_EQ(json::dump(weeks[0].value()),
            R"({"friday":"19/09/2025","key":"20250915","monday":"15/09/2025","partial":false,"slots":2,"total":"3:30","week":38})");
  // A Sunday belongs to the week of the Monday before it.
  EXPECT_EQ(week_of(events, *velk_core::emargement::week::iso_week("20250921")).size(), 2u);
}

TEST(ComposedStateOf, EachOutcome) {
  StudentSheet sheet;
  sheet.campus = "Campus A";
  sheet.header.taf = "TAF X";
  sheet.header.formation = "FISE";
  sheet.ue_shared = true;
  sheet.ue = {{"Analyse", "ANA1"}};
  // ue_empty is false because the sheet holds one entry in ue.
  EXPECT_EQ(json::dump(ComposedState::of(composed::Sheet{sheet}).value()),
            R"({"campus":"Campus A","formation":"FISE","status":"ready","taf":"TAF X","ue_empty":false,"ue_shared":true})");
  // The gaps are listed in the order given here, so the Taf one is expected at index 0, with its
  // reason in brackets.
  const composed::Refused refused{{{GapField::Taf, GapReason::Unwritten}, {GapField::Campus, GapReason::Conflict}}};
  const json::Object value = ComposedState::of(refused).value();
  ASSERT_EQ(value["missing"].size(), 2u);
  EXPECT_EQ(value["missing"][0].get<std::string>(), "la TAF (aucune source ne l'a écrit)");
  EXPECT_EQ(value["status"].get<std::string>(), "refused");
  EXPECT_EQ(json::dump(ComposedState::of(composed::NoProfile{}).value()), R"({"status":"no_profile"})");
}

struct WeeksRoute : ::testing::Test {
  velk::testing::HostedApp app;
  std::string cookie;
  // Shared, because each request installs new lambdas holding a copy of the pointer; the count has
  // to add up across requests.
  std::shared_ptr<int> scans = std::make_shared<int>(0);
  std::shared_ptr<int> backfills = std::make_shared<int>(0);

  void SetUp() override { cookie = app.sign_in("u42"); }

  void seed_year(const std::vector<AgendaEvent>& events) {
    // The key ends in the user name that SetUp signs in; a seed under another name would not be
    // found by the route.
    app.run(app.state.cache.set("events:user:year:g1:u42", events, 3600));
  }
  void seed_lookup(const SheetLookup& lookup) {
    app.run(app.state.cache.set_local(emargement::header_key("u42"),
                                      velk_core::emargement::to_json(lookup), 3600));
  }
  // The row's answer, with the services of the state as it is now and fills
  // that only count their starts.
  web::Response answer(web::Request r) {
    app::Services all = app::build_services(app.state);
    // Works on a copy of the built services so that only the two fills change and the rest stays
    // real.
    WeeksServices s = *all.get<WeeksServices>();
    s.scan_year = [n = scans](UserSession) -> asio::awaitable<void> {
      ++*n;
      co_return;
    };
    s.backfill_year = [n = backfills](UserSession) -> asio::awaitable<void> {
      ++*n;
      co_return;
    };
    // Must precede bound_row so that the route gets the counting fills. `all` also stays alive
    // until run returns, as the coroutine lambdas read their captures from it.
    all.add(std::move(s));
    return app.run(app::router::bound_row(all, "GET", "/api/emargement/weeks")(std::move(r)));
  }
  json::Value get(int expect = 200) {
    web::Request r;
    r.method = "GET";
    r.target = r.path = "/api/emargement/weeks";
    r.headers.emplace_back("Cookie", cookie);
    // The local variable hides the method of the same name, hence `this->`.
    const web::Response answer = this->answer(std::move(r));
    EXPECT_EQ(answer.status, expect) << answer.body;
    if (answer.status != 200) return json::Value();
    // Kept as text because key order in the answer is checked on the raw body, not on the parsed
    // value.
    last_body = answer.body;
    return json::parse(answer.body).value();
  }
  std::string last_body;
};

TEST_F(WeeksRoute, NoYearScansOncePerMomentAndSaysSo) {
  StudentSheet sheet;
  sheet.header.last_name = "Le Gall";
  seed_lookup(SheetLookup{sheet});
  const json::Value body = get();
  EXPECT_TRUE(body["scanning"].get<bool>());
  EXPECT_EQ(body["weeks"].size(), 0u);
  EXPECT_EQ(body["undated"].get<int>(), 0);
  EXPECT_FALSE(body.contains("ue_gaps"));
  EXPECT_FALSE(body.contains("composed"));
  EXPECT_FALSE(body.contains("signature"));
  EXPECT_EQ(body["sheet"]["status"].get<std::string>(), "ready");
  EXPECT_EQ(*scans, 1);
  // The next poll within the mark does not start another scan; after it does.
  get();
  EXPECT_EQ(*scans, 1);
  // One second past the mark's lifetime, so that the mark has gone and the next request may start
  // a scan again.
  app.clock->advance(std::chrono::seconds(kFillMarkSeconds + 1));
  get();
  EXPECT_EQ(*scans, 2);
  // A missing year calls for a scan only; the backfill needs events to judge.
  EXPECT_EQ(*backfills, 0);

  // Same request without the session cookie.
  web::Request anonymous;
  anonymous.method = "GET";
  anonymous.target = anonymous.path = "/api/emargement/weeks";
  EXPECT_EQ(answer(std::move(anonymous)).status, 401);
}

TEST_F(WeeksRoute, BackfillOnlyPastAThirdWithoutTeacher) {
  seed_lookup(SheetLookup{StudentSheet{}});
  // 4 of 10 is above a third and starts a backfill; 3 of 9 is exactly a third and does not.
  const struct {
    int events, untaught, backfills;
  } cases[] = {{10, 4, 1}, {9, 3, 0}};
  for (const auto& c : cases) {
    *backfills = 0;
    // The mark left by the first case would hold back a backfill in the second, and its expected
    // zero would then say nothing about the threshold.
    app.run(app.state.cache.del("emarg:fill:backfill:u42"));
    std::vector<AgendaEvent> year;
    for (int i = 0; i < c.events; ++i)
      year.push_back(lesson("202509" + std::to_string(15 + i % 5), "0" + std::to_string(i % 9) + ":00:00",
                            "0" + std::to_string(i % 9) + ":30:00",
                            i < c.untaught ? std::vector<std::string>{} : std::vector<std::string>{"M. Prof"}));
    seed_year(year);
    const json::Value body = get();
    EXPECT_FALSE(body["scanning"].get<bool>());
    EXPECT_EQ(*backfills, c.backfills) << c.events << "/" << c.untaught;
    // A stored year is enough to avoid a scan, whatever its teachers look like.
    EXPECT_EQ(*scans, 0);
  }
}

TEST_F(WeeksRoute, SortedAnswerWithUndatedComposedAndSignature) {
  // The later week comes first to test the sorting, and the last two dates cannot be read, giving
  // the two undated events.
  seed_year({lesson("20250922"), lesson("20250915"), lesson("2025-09-16"), lesson("20250231")});
  velk_core::emargement::NotPublished np;
  np.searched_name = "LE GALL";
  seed_lookup(SheetLookup{np});
  velk::testing::edit_config(app.state).signature_users = {"*"};
  const json::Value body = get();
  EXPECT_EQ(body["undated"].get<int>(), 2);
  ASSERT_EQ(body["weeks"].size(), 2u);
  EXPECT_EQ(body["weeks"][0]["key"].get<std::string>(), "20250915");
  // A lookup that found no published sheet brings in the composed state, here without a profile to
  // build from.
  EXPECT_EQ(body["composed"], json::parse(R"({"status":"no_profile"})").value());
  EXPECT_EQ(body["signature"], json::parse(R"({"expired":false,"stored":false})").value());
  EXPECT_EQ(body["sheet"]["status"].get<std::string>(), "not_published");
  // Keys in byte order at the top.
  const auto at = [&](const char* k) { return last_body.find(std::string("\"") + k + "\":"); };
  // Compares positions in the raw text, where a smaller offset means the key was written earlier.
  EXPECT_LT(at("composed"), at("scanning"));
  EXPECT_LT(at("scanning"), at("sheet"));
  EXPECT_LT(at("signature"), at("undated"));
  EXPECT_LT(at("undated"), at("weeks"));

  // The name differs from the signed-in user only by case, so the signature part disappears from
  // the answer.
  velk::testing::edit_config(app.state).signature_users = {"U42"};
  EXPECT_FALSE(get().contains("signature"));
}

TEST_F(WeeksRoute, PairingRouteAnswersTheYearsGaps) {
  // The year has two titles, "Cours" and "Projet transverse". The pairing posted below is for
  // "Sport", which is neither, so it closes no gap in this year.
  seed_year({lesson("20250901"), [] {
               AgendaEvent e = lesson("20250915");
               e.title = "Projet transverse";
               return e;
             }()});
  StudentSheet sheet;
  sheet.campus = "Campus A";
  sheet.header.taf = "TAF X";
  sheet.ue = {{"Analyse", "ANA1"}};
  app::Services all = app::build_services(app.state);
  ue_pairing::PairingServices services = *all.get<ue_pairing::PairingServices>();
  // Gives the route a fixed sheet in place of a real lookup. The lambda owns a copy, and the
  // service list holding it outlives the run.
  services.sheet = [sheet](UserSession) -> asio::awaitable<SheetOrRefusal> { co_return sheet; };
  all.add(std::move(services));
  web::Request r;
  r.method = "POST";
  r.target = r.path = "/api/emargement/ue-pairing";
  r.headers.emplace_back("Cookie", cookie);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = R"({"title":"Sport","code":"ANA1"})";
  const web::Response answer =
      app.run(app::router::bound_row(all, "POST", "/api/emargement/ue-pairing")(std::move(r)));
  ASSERT_EQ(answer.status, 200) << answer.body;
  // The answer carries the gaps that remain over the whole year, so the page can refresh them
  // without asking for the weeks again.
  const json::Value gaps = json::parse(answer.body).value()["ue_gaps"];
  ASSERT_EQ(gaps.size(), 1u) << answer.body;
  EXPECT_EQ(gaps[0]["title"].get<std::string>(), "Projet transverse");
}

}  // namespace
}  // namespace velk::emargement
