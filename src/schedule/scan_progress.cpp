#include "src/schedule/scan_progress.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace velk::routes::api {

namespace asio = boost::asio;

std::string scan_progress_key(std::string_view group_id, std::string_view user_id) {
  std::string key = "scan:progress:";
  key += group_id;
  key += ':';
  key += user_id;
  return key;
}

std::string scan_progress_json(std::string_view phase, std::uint32_t pct, std::string_view message) {
  velk_core::json::Value record = velk_core::json::Value::object();
  record["message"] = std::string(message);
  record["pct"] = pct;
  record["phase"] = std::string(phase);
  return velk_core::json::dump(record);
}

asio::awaitable<void> write_scan_progress(cache::Cache cache, std::string group_id, std::string user_id,
                                          std::string phase, std::uint32_t pct, std::string message) {
  auto store = cache.set_local(scan_progress_key(group_id, user_id), scan_progress_json(phase, pct, message),
                               kScanProgressTtlSeconds);
  co_await std::move(store);
}

asio::awaitable<void> clear_scan_progress(cache::Cache cache, std::string group_id, std::string user_id) {
  auto drop = cache.del(scan_progress_key(group_id, user_id));
  co_await std::move(drop);
}

std::uint32_t scan_week_pct(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 30;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(done * 30 / total, 30));
}

std::uint32_t backfill_pct(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 99;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(45 + done * 55 / total, 99));
}

}  // namespace velk::routes::api
