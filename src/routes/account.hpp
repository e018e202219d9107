// Who the session belongs to, and the student's Moodle courses read with the
// token the sign-in stored (cached a day per student).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/moodle.hpp"
#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::api {

inline constexpr std::string_view kMoodleCoursesPrefix = "moodle:";
inline constexpr std::uint64_t kMoodleCoursesTtlSeconds = 86400;

// Asks Moodle for the student's id, then their courses, and keeps the list
// (empty too) under "moodle:" + user id for a day. None, with nothing kept,
// when Moodle gives no user id.
boost::asio::awaitable<std::optional<std::vector<velk_core::moodle::MoodleCourse>>> read_moodle_courses(
    AppState state, auth::session::UserSession session);

// GET /api/moodle/courses: 401 without a session; otherwise 200 with
// {"courses":[…]} and, when they could not be read, "error".
boost::asio::awaitable<web::Response> api_moodle_courses(AppState state, web::Request request);
// GET /api/whoami: 401 without a session; otherwise group, admin flag, user.
boost::asio::awaitable<web::Response> api_whoami(AppState state, web::Request request);

web::Handler bind_moodle_courses(const AppState& state);
web::Handler bind_whoami(const AppState& state);

}  // namespace velk::routes::api
