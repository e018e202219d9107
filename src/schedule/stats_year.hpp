// The student's year in numbers, as GET /api/stats answers it. The year
// comes from the cached year (the year scan's and teacher backfill's work),
// else from the cached weeks; a missing year starts the year scan and a year
// whose events mostly lack an end starts the teacher backfill, both
// detached. The events get their unit codes from the student's attendance
// sheet and answers; a sheet that cannot be had only leaves the codes the
// events carry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/pairing.hpp"
#include "core/emargement/records.hpp"
#include "core/models.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/context/models.hpp"
#include "src/schedule/handles.hpp"
#include "core/stats.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::schedule::stats_year {

using UserSession = ::velk::session::UserSession;

// The weeks read while the year is not cached: two past today's week.
inline constexpr int kWeekCachesAheadDays = 14;

// What the statistics call beyond their handles; tests replace them. An
// unset one is skipped (an unset sheet lookup counts as no sheet, unset
// pairings as none). The sheet ones are the attendance floor's, set at
// start.
struct StatsServices {
  std::function<boost::asio::awaitable<void>(Handles, UserSession)> scan_year;
  std::function<boost::asio::awaitable<void>(Handles, UserSession)> backfill_year;
  // The machine's local date, "%Y%m%d".
  std::function<std::string()> today;
  std::function<boost::asio::awaitable<velk_core::Result<velk_core::emargement::SheetLookup, context::models::ApiError>>(
      UserSession)>
      student_sheet;
  std::function<boost::asio::awaitable<std::vector<velk_core::emargement::pairing::TitlePairing>>(
      cache::Cache, std::string, std::optional<velk_core::emargement::StudentSheet>)>
      pairings;

  // The schedule's own: the year scan, the backfill and the clock.
  static StatsServices of(const context::AppState& state);
};

// The Mondays ("%Y%m%d") from the week of 1 September of the academic year
// of `today` ("%Y%m%d") to today's week plus two; none for an unreadable day.
std::vector<std::string> cached_weeks_span(std::string_view today);

boost::asio::awaitable<velk_core::stats::StatsResponse> year_stats(Handles handles, StatsServices services,
                                                        UserSession session);

}  // namespace velk::schedule::stats_year
