/*
 * Hands the session to the schedule's yearly count, waits for the result and sends it as a 200.
 * `to_json` already produces text, so the answer is built from text rather than from an object.
 */
#include "src/routes/stats.hpp"

#include <utility>

#include "core/stats.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::stats {

namespace asio = boost::asio;

asio::awaitable<web::Response> api_stats(const schedule::Handles& handles,
                                         const schedule::stats_year::StatsServices& services,
                                         session::UserSession session, web::Request /*request*/) {
  auto counting = schedule::stats_year::year_stats(handles, services, std::move(session));
  const velk_core::stats::StatsResponse year = co_await std::move(counting);
  co_return web::json_text(200, velk_core::stats::to_json(year));
}

}  // namespace velk::routes::stats
