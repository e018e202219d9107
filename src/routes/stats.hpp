// GET /api/stats: the student's year in numbers. The year comes from the
// cached year (the year scan's and teacher backfill's work), else from the
// cached weeks; a missing year starts the year scan and a year whose events
// mostly lack an end starts the teacher backfill, both detached. The events
// get their unit codes from the student's attendance sheet and answers; a
// sheet that cannot be had only leaves the codes the events carry.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/records.hpp"
#include "core/models.hpp"
#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/context/models.hpp"
#include "src/session/session.hpp"
#include "src/schedule/stats.hpp"
#include "src/web/message.hpp"

namespace velk::routes::stats {

using UserSession = ::velk::session::UserSession;

// The weeks read while the year is not cached: two past today's week.
inline constexpr int kWeekCachesAheadDays = 14;

// What the route calls beyond the state; tests replace them. An unset one
// is skipped (an unset sheet lookup counts as no sheet).
struct StatsServices {
  std::function<boost::asio::awaitable<void>(context::AppState, UserSession)> scan_year;
  std::function<boost::asio::awaitable<void>(context::AppState, UserSession)> backfill_year;
  // The machine's local date, "%Y%m%d".
  std::function<std::string()> today;
  std::function<boost::asio::awaitable<velk_core::Result<velk_core::emargement::SheetLookup, ::velk::context::models::ApiError>>(
      context::AppState, UserSession)>
      student_sheet;

  static StatsServices of(const context::AppState& state);
};

// The Mondays ("%Y%m%d") from the week of 1 September of the academic year
// of `today` ("%Y%m%d") to today's week plus two; none for an unreadable day.
std::vector<std::string> cached_weeks_span(std::string_view today);

// Starts the year scan for an empty year, the backfill when more than a
// third of the events lack an end; detached, nothing is awaited.
boost::asio::awaitable<void> kick_scan(context::AppState state, StatsServices services, UserSession session,
                                       const std::vector<velk_core::models::AgendaEvent>& year);

// The cached weeks of the academic year so far, in week order.
boost::asio::awaitable<std::vector<velk_core::models::AgendaEvent>> week_caches(context::AppState state, StatsServices services,
                                                             UserSession session, bool personal);

boost::asio::awaitable<web::Response> api_stats(context::AppState state, web::Request request, StatsServices services);


}  // namespace velk::routes::stats
