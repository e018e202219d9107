// How far the background year scan and its teacher backfill are: one small
// record per student, which GET /api/scan/status hands to the pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"

namespace velk::schedule {

inline constexpr std::uint64_t kScanProgressTtlSeconds = 1800;

// "scan:progress:" + group id + ":" + user id.
std::string scan_progress_key(std::string_view group_id, std::string_view user_id);

// The record's text: members in the order message, pct, phase.
std::string scan_progress_json(std::string_view phase, std::uint32_t pct, std::string_view message);

// Replaces the student's record for 1800 s; a failed store is ignored.
boost::asio::awaitable<void> write_scan_progress(cache::Cache cache, std::string group_id, std::string user_id,
                                                 std::string phase, std::uint32_t pct, std::string message);
// Deletes it; a failure is ignored.
boost::asio::awaitable<void> clear_scan_progress(cache::Cache cache, std::string group_id, std::string user_id);
// The student's record as it was stored, whatever JSON it is; none when
// there is none or it is not JSON.
boost::asio::awaitable<std::optional<std::string>> read_scan_progress(cache::Cache cache, std::string group_id,
                                                                      std::string user_id);

// A background run's hold on its lock and on the student's progress record,
// shared by the year scan and the teacher backfill. Every progress write also
// renews the lock: a run that waits for the student's turn again and again
// outlives the lock's first lifetime, and a second run must not start beside
// it meanwhile.
struct ScanClaim {
  cache::Cache cache;
  std::string group;
  std::string user;
  std::string lock_key;
  std::uint64_t lock_ttl_seconds = 0;

  // Takes the lock; false while another run holds it.
  boost::asio::awaitable<bool> take() const;
  // Replaces the progress record, then renews the lock.
  boost::asio::awaitable<void> report(std::string phase, std::uint32_t pct, std::string message) const;
  // Gives the lock back; the progress record stays.
  boost::asio::awaitable<void> release() const;
  // Deletes the progress record, then gives the lock back.
  boost::asio::awaitable<void> end() const;
};

// The percentages of the scan's weeks and of the backfill's batches, in
// integer arithmetic: the scan covers 0-30 %, the backfill 45-99 %.
std::uint32_t scan_week_pct(std::uint64_t done, std::uint64_t total);
std::uint32_t backfill_pct(std::uint64_t done, std::uint64_t total);

}  // namespace velk::schedule
