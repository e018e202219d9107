// How far the background year scan and its teacher backfill are, one small
// record per student, and GET /api/scan/status that hands it to the pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.hpp"
#include "src/cache/cache.hpp"
#include "src/web/message.hpp"

namespace velk::routes::api {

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

// The percentages of the scan's weeks and of the backfill's batches, in
// integer arithmetic: the scan covers 0-30 %, the backfill 45-99 %.
std::uint32_t scan_week_pct(std::uint64_t done, std::uint64_t total);
std::uint32_t backfill_pct(std::uint64_t done, std::uint64_t total);

// 401 without a session; otherwise the stored record as it is, or
// {"pct":100,"phase":"idle"} when there is none (or it is not JSON).
boost::asio::awaitable<web::Response> api_scan_status(AppState state, web::Request request);

web::Handler bind_scan_status(const AppState& state);

}  // namespace velk::routes::api
