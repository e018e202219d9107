// Who the session belongs to, and the student's Moodle courses.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/config.hpp"
#include "src/modules/moodle.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::account {

// GET /api/moodle/courses. Gate: session. 200 with {"courses":[…]} and,
// when they could not be read, "error". The list is the cached one when
// there is one.
boost::asio::awaitable<web::Response> api_moodle_courses(const modules::moodle::CourseServices& courses,
                                                         session::UserSession student, web::Request request);
// GET /api/whoami. Gate: session. Group, admin flag, user.
boost::asio::awaitable<web::Response> api_whoami(const context::config::Config& config, session::UserSession student,
                                                 web::Request request);

}  // namespace velk::routes::account
