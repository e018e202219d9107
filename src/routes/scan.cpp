#include "src/routes/scan.hpp"

#include "core/json.hpp"
#include "src/context/request_helpers.hpp"
#include "src/schedule/scan_progress.hpp"

namespace velk::routes::scan {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kIdle = R"({"pct":100,"phase":"idle"})";
}  // namespace

asio::awaitable<web::Response> api_scan_status(context::AppState state, web::Request request) {
  auto load = context::get_user_session(request, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto read = state.cache.get_raw(schedule::scan_progress_key(session->group_id, session->user_id));
  std::optional<std::string> stored = co_await std::move(read);
  // Passed on unchanged, whatever JSON the scan stored.
  std::string body = stored && velk_core::json::parse(*stored) ? std::move(*stored) : std::string(kIdle);
  co_return web::json_text(200, std::move(body));
}

}  // namespace velk::routes::scan
