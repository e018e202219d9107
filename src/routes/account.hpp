// Who the session belongs to, and the student's Moodle courses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::account {

// GET /api/moodle/courses: 401 without a session; otherwise 200 with
// {"courses":[…]} and, when they could not be read, "error". The list is
// the cached one when there is one.
boost::asio::awaitable<web::Response> api_moodle_courses(context::AppState state, web::Request request);
// GET /api/whoami: 401 without a session; otherwise group, admin flag, user.
boost::asio::awaitable<web::Response> api_whoami(context::AppState state, web::Request request);


}  // namespace velk::routes::account
