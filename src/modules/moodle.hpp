// The school's Moodle: a web-service token for the student, and the student's
// id and courses read with it. Moodle gives its mobile application a token
// through the mobile launch page: a signed-in browser that opens it is sent to
// a "moodlemobile://token=…" address carrying the token in base64. The token
// is obtained by signing in through the identity provider and the CAS as a
// browser would, then catching that address.
//
// The token is a credential: it never goes into a log, and neither do the
// web-service addresses that carry it.
//
// The student's courses, read with the token the sign-in stored, are cached
// a day per student.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/moodle.hpp"
#include "core/result.hpp"
#include "src/auth/sso.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/http/client.hpp"
#include "src/auth/shib.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::modules::moodle {

using velk_core::moodle::MoodleCourse;

inline constexpr std::string_view kMoodleCoursesPrefix = "moodle:";
inline constexpr std::uint64_t kMoodleCoursesTtlSeconds = 86400;

// Where Moodle and the sign-on live, and how to reach them.
struct Settings {
  std::string moodle_base;  // https origin, no trailing slash
  std::string moodle_host;
  auth::shib::SsoHosts hosts;
  std::string idp_entity_id;  // sent in the WAYF choice
  // Connection settings of the sign-in clients (trust, host routing).
  http::ClientOptions transport;

  static Settings from(const context::config::Addresses& addresses, http::ClientOptions transport = {});
};

// The launch page's address.
std::string launch_url(std::string_view moodle_base);

// Signs in on fresh clients and gives the student's web-service token; none
// after any failure, with the reason in the log.
boost::asio::awaitable<std::optional<std::string>> get_token(boost::asio::io_context& io, Settings settings,
                                                             const auth::CasCredentials& credentials);

// The token inside a launch address's base64 text ("sig:::token[:::…]").
// Accepts "%3D", "%2F", "%2B", trailing "/", the URL-safe alphabet and a
// missing padding.
std::optional<std::string> decode_moodle_token(std::string_view text);
// The token of the first "moodlemobile://token=" in a text, else of the
// first "token=".
std::optional<std::string> extract_token_from_body(std::string_view text);
// The token of the launch address that a launch page's script opens.
std::optional<std::string> extract_token_from_launch_js(std::string_view page);

// The student's Moodle user id; none on any failure or a Moodle error.
boost::asio::awaitable<std::optional<std::int64_t>> get_user_id(http::Client client, std::string moodle_base,
                                                                std::string token);
// The courses the student is enrolled in, rows that do not read skipped; empty
// on any failure.
boost::asio::awaitable<std::vector<MoodleCourse>> get_courses(http::Client client, std::string moodle_base,
                                                              std::string token, std::int64_t user_id);

// Where the student's courses are read, and kept.
struct CourseServices {
  http::Client http;
  std::string moodle_base;
  cache::Cache cache;

  static CourseServices of(const context::AppState& state);
};

// Asks Moodle for the student's id, then their courses, and keeps the list
// (empty too) under "moodle:" + user id for a day. None, with nothing kept,
// when Moodle gives no user id.
boost::asio::awaitable<std::optional<std::vector<MoodleCourse>>> read_moodle_courses(CourseServices services,
                                                                                     session::UserSession session);

// Why the student's courses could not be given.
enum class CoursesFailure {
  NoToken,      // the session holds no Moodle token (checked before the cache)
  NoMoodleUser  // Moodle gave no user id for the token
};
// The student's courses: the list kept for the day, else read from Moodle.
boost::asio::awaitable<velk_core::Result<std::vector<MoodleCourse>, CoursesFailure>> student_courses(
    CourseServices services, session::UserSession session);

}  // namespace velk::modules::moodle
