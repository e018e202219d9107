/*
 * Stores a student's scan progress as JSON text in the cache and couples it to the lock of the run
 * that writes it. A run calls take, then report as it advances, and finishes with end, or with
 * release when the record should stay readable. The percentage helpers turn counts of finished
 * work into the numbers such reports carry.
 */
#include "src/schedule/scan_progress.hpp"

#include <algorithm>

#include "core/json.hpp"

namespace velk::schedule {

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

asio::awaitable<std::optional<std::string>> read_scan_progress(cache::Cache cache, std::string group_id,
                                                               std::string user_id) {
  auto read = cache.get_raw(scan_progress_key(group_id, user_id));
  std::optional<std::string> stored = co_await std::move(read);
  // Parsing only tests the text; the stored string itself is returned, so its member order and
  // spacing stay as written.
  if (!stored || !velk_core::json::parse(*stored)) co_return std::nullopt;
  co_return stored;
}

asio::awaitable<bool> ScanClaim::take() const {
  auto lock = cache.try_lock(lock_key, lock_ttl_seconds);
  const bool taken = co_await std::move(lock);
  co_return taken;
}

asio::awaitable<void> ScanClaim::report(std::string phase, std::uint32_t pct, std::string message) const {
  auto store = write_scan_progress(cache, group, user, std::move(phase), pct, std::move(message));
  co_await std::move(store);
  // Renewing sets the full lifetime again, so the gap between two reports must stay below
  // lock_ttl_seconds for the lock to hold.
  auto renew = cache.touch(lock_key, lock_ttl_seconds);
  co_await std::move(renew);
}

// For a run whose take returned true: the key is deleted without comparing who holds it.
asio::awaitable<void> ScanClaim::release() const {
  auto unlock = cache.del(lock_key);
  co_await std::move(unlock);
}

asio::awaitable<void> ScanClaim::end() const {
  // The record goes while the lock is still held; in the other order a new run could start and
  // have its first record deleted here.
  auto clear = clear_scan_progress(cache, group, user);
  co_await std::move(clear);
  auto unlock = release();
  co_await std::move(unlock);
}

std::uint32_t scan_week_pct(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 30;
  // Multiplying before dividing keeps the fraction: 7 of 40 weeks gives 210 / 40 = 5. A zero total
  // has returned 30 above, and a count past the total is capped there too.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(done * 30 / total, 30));
}

std::uint32_t backfill_pct(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 99;
  // 3 of 8 batches gives 45 + 165 / 8 = 65. A full count would give 100 and is held at 99, so this
  // number never says the work is over.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(45 + done * 55 / total, 99));
}

}  // namespace velk::schedule
