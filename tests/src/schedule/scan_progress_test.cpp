/*
 * Checks the progress a student sees during a scan: records written to the cache are read back
 * through the status route, and the percentage functions are tried on their own. Each request goes
 * to a handler built anew from the shared state, so the session and the progress record pass from
 * step to step through that state alone.
 */
#include "src/routes/scan.hpp"
#include "src/schedule/scan_progress.hpp"

#include <gtest/gtest.h>

#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/context/app_state.hpp"

#include "tests/fakes/run.hpp"

namespace {

namespace schedule = velk::schedule;
using velk::fakes::run;

velk::context::config::EnvLookup no_env() {
  return [](std::string_view) { return std::optional<std::string>(); };
}

struct ScanStatusTest : ::testing::Test {
  boost::asio::io_context io;
  velk::context::AppState state = velk::context::AppState::new_local(velk::context::config::Config::from_env(no_env()), io, no_env());

  void sign_in(const std::string& id, const std::string& group, const std::string& user) {
    velk::session::UserSession s;
    s.group_id = group;
    s.user_id = user;
    s.created_at = velk::session::unix_now();
    run(io, state.sessions.set(id, s));
  }
  // Without an id the request carries no cookie at all, which is the signed-out case.
  velk::web::Response status(std::optional<std::string> session_id) {
    velk::web::Request r;
    r.method = "GET";
    r.path = "/api/scan/status";
    if (session_id) r.headers.emplace_back("Cookie", "velk_session=" + *session_id);
    return run(io, velk::app::router::bound_row(velk::app::build_services(state), "GET", "/api/scan/status")(std::move(r)));
  }
};

TEST_F(ScanStatusTest, IdleUntilAScanWritesThenTheLatestRecordPerStudent) {
  EXPECT_EQ(status(std::nullopt).status, 401);
  EXPECT_EQ(status(std::nullopt).body, "");
  sign_in("a", "7", "100");
  sign_in("b", "7", "200");

  auto idle = status("a");
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(idle.body, R"({"pct":100,"phase":"idle"})");
  EXPECT_EQ(idle.header("content-type"), "application/json");

  run(io, schedule::write_scan_progress(state.cache, "7", "100", "scan", 1, "Démarrage du scan…"));
  run(io, schedule::write_scan_progress(state.cache, "7", "100", "fiche_index", 35, "Index des fiches UE…"));
  EXPECT_EQ(status("a").body, R"({"message":"Index des fiches UE…","pct":35,"phase":"fiche_index"})");
  // One group, two students: separate records.
  EXPECT_EQ(status("b").body, R"({"pct":100,"phase":"idle"})");

  run(io, schedule::clear_scan_progress(state.cache, "7", "100"));
  EXPECT_EQ(status("a").body, R"({"pct":100,"phase":"idle"})");

  // Whatever is stored there that is not JSON reads as no record.
  run(io, state.cache.set_local(schedule::scan_progress_key("7", "100"), "not json", 60));
  EXPECT_EQ(status("a").body, R"({"pct":100,"phase":"idle"})");
}

TEST(ScanProgress, PercentagesFollowTheScanAndTheBackfill) {
  // A year of 61 weeks: 0 % after the first two weeks, 1 % after the third.
  EXPECT_EQ(schedule::scan_week_pct(1, 61), 0u);
  // The expected values fit 30 * week / weeks rounded down: 2 of 61 gives 0.98, so 0, and 3 of 61
  // gives 1.47, so 1. Past the last week the result stays at 30.
  EXPECT_EQ(schedule::scan_week_pct(2, 61), 0u);
  EXPECT_EQ(schedule::scan_week_pct(3, 61), 1u);
  EXPECT_EQ(schedule::scan_week_pct(61, 61), 30u);
  EXPECT_EQ(schedule::scan_week_pct(70, 61), 30u);
  // A backfill of 41 events: 98 % after 40, 99 % (never 100) after all.
  EXPECT_EQ(schedule::backfill_pct(40, 41), 98u);
  // The four values fit 45 + 55 * done / total, rounded down and held at 99: 40 of 41 gives 98.66,
  // so 98. With no events at all the result is 99, so a total of zero must not reach the division.
  EXPECT_EQ(schedule::backfill_pct(41, 41), 99u);
  EXPECT_EQ(schedule::backfill_pct(0, 41), 45u);
  EXPECT_EQ(schedule::backfill_pct(0, 0), 99u);
}

}  // namespace
