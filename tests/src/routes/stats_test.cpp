/*
 * Asks the statistics route for a student's year and checks the JSON answer along with the
 * background work it starts. Each test fills the cache under the student's or the group's keys,
 * then calls get(), which binds the route to the harness state and to the fixture's services.
 * Those services count scans, backfills and sheet lookups instead of doing them, and the date is
 * fixed. The cache and the sheet must be set before the get() that should see them.
 */
#include "src/routes/stats.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "src/emargement/known.hpp"
#include "src/modules/ical_events.hpp"
#include "src/routes/pages/stats.hpp"
#include "src/schedule/stats_year.hpp"
#include "tests/support/api_harness.hpp"

namespace {

namespace asio = boost::asio;
namespace stats = velk::schedule::stats_year;
using velk::context::models::ApiError;
using velk::testing::ApiHarness;
using velk_core::emargement::SheetLookup;
using velk_core::emargement::StudentSheet;
using velk_core::models::AgendaEvent;

constexpr std::uint64_t kTtl = 3600;

// With the default end an event lasts two hours, 08:00 to 10:00. An empty end makes one that
// counts as lacking its end.
AgendaEvent ev(std::string id, std::string date, std::string end = "10:00:00") {
  AgendaEvent e;
  e.id = std::move(id);
  e.date = std::move(date);
  e.start = "08:00:00";
  e.end = std::move(end);
  e.title = "Analyse";
  return e;
}

// Finishes at once. The scan and backfill lambdas are plain functions that count before returning
// this, so a call is counted even if the awaitable is never run.
asio::awaitable<void> nothing() { co_return; }

struct StatsRoute : ::testing::Test {
  ApiHarness h;
  std::shared_ptr<int> scans = std::make_shared<int>(0);
  std::shared_ptr<int> backfills = std::make_shared<int>(0);
  std::shared_ptr<int> sheet_lookups = std::make_shared<int>(0);
  std::optional<SheetLookup> sheet;  // none: the lookup fails
  stats::StatsServices services;

  void SetUp() override {
    h.sign_in("u1", "g1");
    services.scan_year = [n = scans](velk::schedule::Handles, stats::UserSession) {
      ++*n;
      return nothing();
    };
    services.backfill_year = [n = backfills](velk::schedule::Handles, stats::UserSession) {
      ++*n;
      return nothing();
    };
    services.today = [] { return std::string("20250115"); };
    services.pairings = &velk::emargement::sheet_pairings;
    // Captures the fixture, so the sheet is looked at on each call and a test can set it between
    // two requests. While it is unset, the lookup gives an error.
    services.student_sheet = [this](stats::UserSession)
        -> asio::awaitable<velk_core::Result<SheetLookup, ApiError>> {
      ++*sheet_lookups;
      if (sheet) co_return *sheet;
      co_return velk_core::err(ApiError::service("no Moodle token"));
    };
  }

  void store(const std::string& key, const std::vector<AgendaEvent>& events) {
    h.await(h.state->cache.set(key, events, kTtl));
  }

  // No cookie means a request without a session. For a status other than 200 the body is not
  // parsed and an empty value comes back, so such tests read last_status.
  velk_core::json::Value get(std::optional<std::string> cookie = "sid") {
    // Through the route table's row, with the test's statistics services.
    velk::app::Services given;
    given.add(h.state->sessions);
    given.add(velk::schedule::Handles::of(*h.state));
    given.add(services);
    const auto response = h.await(velk::app::router::bound_row(given, "GET", "/api/stats")(
        ApiHarness::request("GET", "/api/stats", std::move(cookie))));
    last_status = response.status;
    if (response.status != 200) return {};
    return velk_core::json::parse(response.body).value();
  }
  int last_status = 0;
};

// The zero counts show that the session is checked before any work is done for the request.
TEST_F(StatsRoute, WithoutSessionAnswers401AndStartsNothing) {
  get(std::nullopt);
  EXPECT_EQ(last_status, 401);
  EXPECT_EQ(*scans, 0);
  EXPECT_EQ(*sheet_lookups, 0);
}

TEST_F(StatsRoute, EmptyYearWithoutWeeksAnswersZerosAndStartsTheScan) {
  const auto body = get();
  EXPECT_EQ(last_status, 200);
  EXPECT_EQ(body.at("total_events"), 0);
  EXPECT_EQ(body.at("ue_from_sheet"), false);
  EXPECT_EQ(*scans, 1);
  EXPECT_EQ(*backfills, 0);
}

TEST_F(StatsRoute, EmptyYearFallsBackToTheCachedWeeksOfTheAcademicYear) {
  // 15 Jan 2025: the weeks from 26 Aug 2024 to 27 Jan 2025.
  store("events:user:g1:u1:20240826", {ev("a", "20240826")});
  // The last week of the span is included. Of the five weeks stored, only this one and that of 26
  // August count, hence a total of 2; the scan still starts because no whole year is cached.
  store("events:user:g1:u1:20250127", {ev("b", "20250127")});
  store("events:user:g1:u1:20250203", {ev("c", "20250203")});  // past the span
  store("events:user:g1:u1:20240819", {ev("d", "20240819")});  // before it
  store("events:g1:20241007", {ev("e", "20241007")});          // the group's week: not this student's key
  const auto body = get();
  EXPECT_EQ(body.at("total_events"), 2);
  EXPECT_EQ(*scans, 1);
}

TEST_F(StatsRoute, PersonalFeedPicksTheGroupKeysAndNarrowsToItsEvents) {
  velk::modules::ical::FeedMap feed;
  velk::modules::ical::IcalEvent listed;
  listed.uid = "VAZU-a";
  listed.event_id = "a";
  feed["a"] = listed;
  h.await(h.state->cache.set("ical:u1", feed, kTtl));
  // Three events here and two under the group make the outcome telling: the student's key would
  // give 3, or 0 once narrowed, and the group's key without narrowing 2. Only the group's year
  // narrowed to "a" gives 1.
  store("events:user:year:g1:u1", {ev("x", "20250113"), ev("y", "20250114"), ev("z", "20250115")});
  store("events:year:g1", {ev("a", "20250113"), ev("b", "20250114")});
  const auto body = get();
  EXPECT_EQ(body.at("total_events"), 1);
  EXPECT_EQ(*scans, 0);
}

TEST_F(StatsRoute, BackfillStartsWhenMoreThanAThirdLackAnEnd) {
  // A third of nine is three, so 3 events without an end start nothing and 4 do. Those events
  // still count in the total.
  for (const int missing : {3, 4}) {
    std::vector<AgendaEvent> year;
    for (int i = 0; i < 9; ++i) year.push_back(ev(std::to_string(i), "20250113", i < missing ? "" : "10:00:00"));
    store("events:user:year:g1:u1", year);
    *backfills = 0;
    const auto body = get();
    EXPECT_EQ(body.at("total_events"), 9);
    EXPECT_EQ(*backfills, missing == 4 ? 1 : 0) << missing;
  }
  EXPECT_EQ(*scans, 0);
}

TEST_F(StatsRoute, ReadySheetCodesTheEventsAndFailuresAreDropped) {
  auto coded = ev("a", "20250113");
  coded.title = "Analyse";
  store("events:user:year:g1:u1", {coded});

  const auto without = get();
  EXPECT_EQ(last_status, 200);
  EXPECT_EQ(without.at("ue_from_sheet"), false);

  StudentSheet ready;
  ready.ue = {{"Analyse", "MAT101"}};
  // The cached year is unchanged between the two requests, so the code on the unit can come only
  // from the sheet, matched by the title "Analyse".
  sheet = SheetLookup{ready};
  const auto with = get();
  EXPECT_EQ(with.at("ue_from_sheet"), true);
  EXPECT_EQ(velk_core::json::dump(with.at("ue_hours")), R"([["Analyse",2.0,"MAT101"]])");
}

TEST_F(StatsRoute, PageNeedsASessionAndLeavesTheServiceWorkerOut) {
  // The page redirects a visitor without a session, where the API route answers 401.
  const auto out = h.route("GET", "/stats", ApiHarness::request("GET", "/stats", std::nullopt));
  EXPECT_EQ(out.status, 303);
  const auto in = h.route("GET", "/stats", ApiHarness::request("GET", "/stats"));
  EXPECT_EQ(in.status, 200);
  EXPECT_NE(in.body.find("Stats de l'année"), std::string::npos);
  EXPECT_NE(in.body.find("/static/chart.min.js"), std::string::npos);
  EXPECT_EQ(in.body.find("serviceWorker"), std::string::npos);
}

}  // namespace
