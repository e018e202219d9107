// GET /api/user/campus: the campus the student's timetable weeks voted for
// most.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::campus {

// 401 without a session; otherwise {"campus": key or null}.
boost::asio::awaitable<web::Response> api_user_campus(context::AppState state, web::Request request);


}  // namespace velk::routes::campus
