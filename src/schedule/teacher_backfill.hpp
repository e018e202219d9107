// The teachers of a cached year, filled in the background from the
// intranet's per-event detail pages: the week pages name the teachers of
// only some events. Every event without a teacher takes its detail from one
// of two detail caches or, failing that, from the intranet one event at a
// time with a pause before each read. The year is written back after every
// batch, and the progress record carries on from the year scan's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "src/schedule/handles.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::schedule {

inline constexpr std::uint64_t kBackfillMarkTtlSeconds = 21'600;
// Renewed with every progress write.
inline constexpr std::uint64_t kBackfillLockTtlSeconds = 3'600;
inline constexpr std::size_t kBackfillBatchSize = 40;
// Before every detail read of the intranet, permit held: at most two reads
// a second per run.
inline constexpr std::chrono::milliseconds kBackfillPause{500};
// A recognised detail page that names nobody: kept a few days.
inline constexpr std::uint64_t kEmptyDetailTtlSeconds = 259'200;
inline constexpr std::string_view kYearDetailPrefix = "detail:year:";

// "scan:evedet:recent:" / "scan:evedet:lock:" + group, with ":" + user for
// a student's own year.
std::string backfill_mark_key(std::string_view group_id, std::string_view user_id, bool shared);
std::string backfill_lock_key(std::string_view group_id, std::string_view user_id, bool shared);
// "detail:year:" + id + ":" + day.
std::string year_detail_key(std::string_view event_id, std::string_view day);

// How long the backfill keeps an event's detail, from its day and today
// (both "%Y%m%d"): 180 days for a past event, 3 days for one 15 days or
// more ahead, 12 hours otherwise (and for an unreadable day).
std::uint64_t year_detail_ttl(std::string_view event_day, std::string_view today);

// A detail into its event: named teachers replace the event's, the start is
// always taken, the room and the end only fill empty ones.
void merge_year_detail(velk_core::models::AgendaEvent& event, const velk_core::models::EventDetail& detail);

struct BackfillServices {
  // The machine's local date, "%Y%m%d".
  std::function<std::string()> today;
  // The pause before each detail read.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;

  // The local clock and a timer.
  static BackfillServices of(const context::AppState& state);
};

// The backfill. Background work: takes its own copies, never fails, reports
// only through the log and the progress record. Callers start it detached.
boost::asio::awaitable<void> backfill_year_teachers(Handles handles, velk::session::UserSession session,
                                                    BackfillServices services);

}  // namespace velk::schedule
