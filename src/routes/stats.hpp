// GET /api/stats: the student's year in numbers (the schedule's statistics
// of the year, `schedule::stats_year`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/schedule/stats_year.hpp"
#include "src/web/message.hpp"

namespace velk::routes::stats {

// 401 without a session; else 200 with the statistics.
boost::asio::awaitable<web::Response> api_stats(context::AppState state,
                                                const schedule::stats_year::StatsServices& services,
                                                web::Request request);

}  // namespace velk::routes::stats
