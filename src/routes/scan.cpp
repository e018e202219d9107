/*
 * Answers a progress poll from the cache record kept for the session's group and user. A missing
 * record still gives a 200, with a fixed idle body at 100 percent, so the caller needs no separate
 * "no scan" case.
 */
#include "src/routes/scan.hpp"

#include <string>
#include <utility>

#include "src/schedule/scan_progress.hpp"

namespace velk::routes::scan {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kIdle = R"({"pct":100,"phase":"idle"})";
}  // namespace

asio::awaitable<web::Response> api_scan_status(const cache::Cache& cache, session::UserSession session,
                                               web::Request /*request*/) {
  auto read = schedule::read_scan_progress(cache, session.group_id, session.user_id);
  std::optional<std::string> stored = co_await std::move(read);
  // Passed on unchanged, whatever JSON the scan stored.
  co_return web::json_text(200, stored ? std::move(*stored) : std::string(kIdle));
}

}  // namespace velk::routes::scan
