// GET /api/stats: the student's year in numbers (the schedule's statistics
// of the year, `schedule::stats_year`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/schedule/handles.hpp"
#include "src/schedule/stats_year.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::stats {

// Gate: session; 200 with the statistics.
boost::asio::awaitable<web::Response> api_stats(const schedule::Handles& handles,
                                                const schedule::stats_year::StatsServices& services,
                                                session::UserSession session, web::Request request);

}  // namespace velk::routes::stats
