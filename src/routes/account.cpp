/*
 * Answers two JSON routes for a session that has already been resolved. The course route awaits
 * the Moodle module and turns its success and its failures alike into one body shape through
 * `courses_answer`, while the identity route builds its answer from the session and the
 * configuration without waiting on anything.
 */
#include "src/routes/account.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::account {

namespace asio = boost::asio;
namespace moodle = modules::moodle;
using velk_core::moodle::MoodleCourse;

namespace {

// Answers list the keys of each course in byte order, unlike the cached text.
web::Response courses_answer(const std::vector<MoodleCourse>& courses, std::string_view error = {}) {
  // Made an array explicitly, so that a student without courses gets `[]` and not `null`.
  velk_core::json::Object list = velk_core::json::Object::array();
  for (const auto& c : courses) {
    list.push_back({{"fullname", c.fullname}, {"id", c.id}, {"shortname", c.shortname}, {"viewurl", c.viewurl}});
  }
  velk_core::json::Object answer = velk_core::json::Object::object();
  answer["courses"] = std::move(list);
  // The status is 200 either way, so the presence of this key is what tells a failed read from an
  // empty list.
  if (!error.empty()) answer["error"] = std::string(error);
  return web::json_answer(200, answer);
}

}  // namespace

asio::awaitable<web::Response> api_moodle_courses(const moodle::CourseServices& courses,
                                                  session::UserSession student, web::Request /*request*/) {
  auto reading = moodle::student_courses(courses, std::move(student));
  const auto read = co_await std::move(reading);
  if (read) co_return courses_answer(*read);
  if (read.error() == moodle::CoursesFailure::NoToken) co_return courses_answer({}, "No Moodle token");
  // Every failure other than `NoToken` ends here with the same message.
  co_return courses_answer({}, "Failed to get Moodle user ID");
}

asio::awaitable<web::Response> api_whoami(const context::config::Config& config, session::UserSession student,
                                          web::Request /*request*/) {
  velk_core::json::Object answer = {{"group_id", student.group_id},
                                    {"is_admin", config.is_admin(student.user_id)},
                                    {"user_id", student.user_id}};
  co_return web::json_answer(200, answer);
}

}  // namespace velk::routes::account
