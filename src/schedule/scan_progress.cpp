#include "src/schedule/scan_progress.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "src/app/request_helpers.hpp"

namespace velk::routes::api {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kIdle = R"({"pct":100,"phase":"idle"})";
}  // namespace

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

asio::awaitable<web::Response> api_scan_status(AppState state, web::Request request) {
  auto load = get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto read = state.cache.get_raw(scan_progress_key(session->group_id, session->user_id));
  std::optional<std::string> stored = co_await std::move(read);
  // Passed on unchanged, whatever JSON the scan stored.
  std::string body = stored && velk_core::json::parse(*stored) ? std::move(*stored) : std::string(kIdle);
  co_return web::json_text(200, std::move(body));
}

web::Handler bind_scan_status(const AppState& state) {
  return [state](web::Request r) { return api_scan_status(state, std::move(r)); };
}

}  // namespace velk::routes::api
