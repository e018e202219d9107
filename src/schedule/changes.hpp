// Announcing timetable changes. Each fresh read of a week is compared with
// the snapshot kept from the previous read of the same week; every change on
// today or a later day is pushed once to the student's browsers. A read that
// shows too many cancellations at once is taken for a truncated agenda page:
// it announces nothing and leaves the old snapshot as the reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/schedule_diff.hpp"
#include "src/http/client.hpp"
#include "src/schedule/handles.hpp"

namespace velk::schedule {

inline constexpr std::uint64_t kSnapshotTtlSeconds = 2'592'000;
inline constexpr std::uint64_t kAnnouncedTtlSeconds = 2'592'000;
inline constexpr std::string_view kSnapshotPrefix = "sched:snapshot:";
inline constexpr std::string_view kAnnouncedPrefix = "sched:announced:";

// "sched:snapshot:" + user id + ":" + week key.
std::string snapshot_key(std::string_view user_id, std::string_view week_key);

// Whether `removed` cancellations out of `known` events look like a
// truncated page rather than a real change: more than a third of the week,
// and never fewer than three.
bool looks_truncated(std::size_t known, std::size_t removed);

// The day a change is about: the new day of a moved or re-roomed course.
const std::string& change_day(const velk_core::schedule_diff::Change& change);

// What an announcement needs beyond the handles.
struct ChangeServices {
  // The push services' client, made at the first announcement of a
  // detection.
  std::function<http::Client()> push_client;
  // The day ("%Y%m%d") before which changes are not announced.
  std::function<std::string()> today;

  // The push client on the state's event loop, with its seams, and the
  // machine's local date.
  static ChangeServices of(const context::AppState& state);
};

// Compares `snapshots` with the stored reference of the week, both with one
// snapshot per event, stores them as the new reference unless the read looks
// truncated, and announces each new change dated today (`services.today()`)
// or later. Never fails.
boost::asio::awaitable<void> detect_schedule_changes(Handles handles, ChangeServices services, std::string user_id,
                                                     std::string week_key,
                                                     std::vector<velk_core::schedule_diff::EventSnapshot> snapshots);

}  // namespace velk::schedule
