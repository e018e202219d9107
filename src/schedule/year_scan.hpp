// The background scan of a student's whole academic year: every week of the
// year read from the intranet two at a time, put together in week order,
// de-duplicated and stored as one cached year, which the statistics, the
// attendance sheets, the public calendar feed and the teacher backfill read.
// On the way it records the student's own events and the group's
// teaching-unit codes, reports its progress for the pages, and finally hands
// the year to the teacher backfill.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/schedule/handles.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::schedule {

// One scan per student; renewed with every progress write, so a long scan
// keeps it.
inline constexpr std::uint64_t kScanLockTtlSeconds = 900;
inline constexpr std::uint64_t kYearTtlSeconds = 3'600;
inline constexpr std::size_t kWeeksReadAtOnce = 2;
// The scan reads this far past today's week.
inline constexpr std::chrono::days kWeeksAhead{56};

// "scan:lock:" + group + ":" + user.
std::string scan_lock_key(std::string_view group_id, std::string_view user_id);
// "scan:done:" + group + ":" + user: weeks finished in the current scan.
std::string scan_done_key(std::string_view group_id, std::string_view user_id);

// The Mondays ("%Y%m%d") of the academic year of `today` ("%Y%m%d"), from
// the Monday on or before 1 September up to the Monday on or before today
// plus eight weeks; none when `today` is not a date.
std::optional<std::vector<std::string>> academic_year_weeks(std::string_view today);

// The first event of each id, day and start, in order.
std::vector<velk_core::models::AgendaEvent> dedup_year_events(std::vector<velk_core::models::AgendaEvent> events);

// What the scan calls beyond its handles; tests replace them.
struct YearScanServices {
  // The bridge hand-over used to revive a lost classic-ASP session once.
  velk::auth::bridge::BridgeSetup bridge_setup;
  // The machine's local date, "%Y%m%d".
  std::function<std::string()> today;
  // Awaited with the scanned year.
  std::function<boost::asio::awaitable<void>(Handles, velk::session::UserSession,
                                             std::vector<velk_core::models::AgendaEvent>)>
      record_group_codes;
  // Started detached once the year is stored.
  std::function<boost::asio::awaitable<void>(Handles, velk::session::UserSession)> backfill;

  // The configured intranet's: the bridge and the local clock of the week
  // loader, the group-code recording and the teacher backfill.
  static YearScanServices of(const context::AppState& state);
};

// Reads the first week once, reviving the bridge once when the session was
// lost; the session to scan with (the refreshed one after a revival), or
// none.
boost::asio::awaitable<std::optional<velk::session::UserSession>> probe_and_revive(
    Handles handles, velk::auth::bridge::BridgeSetup bridge_setup, velk::session::UserSession session,
    std::string first_week, std::string resource);

// The scan. Background work: takes its own copies, never fails, reports only
// through the log and the progress record, and does nothing while another
// scan of the same student holds the lock. Callers start it detached.
boost::asio::awaitable<void> seed_group_codes_from_planning(Handles handles, velk::session::UserSession session,
                                                            YearScanServices services);

}  // namespace velk::schedule
