// GET /api/user/campus: the campus the student's timetable weeks voted for
// most.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::campus {

// Gate: session. {"campus": key or null}.
boost::asio::awaitable<web::Response> api_user_campus(const cache::Cache& cache, session::UserSession student,
                                                      web::Request request);


}  // namespace velk::routes::campus
