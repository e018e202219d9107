/*
 * Loads the signed-in student's grades report and answers it as JSON with its cached flag, or
 * turns a failed read into the shared failure answer.
 */
#include "src/routes/grades.hpp"

#include <utility>

#include "src/middleware/timing.hpp"
#include "src/routes/answers.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::grades {

namespace asio = boost::asio;

asio::awaitable<web::Response> api_grades(const session::SessionStore& sessions, const context::Mode& mode,
                                          const modules::grades::GradesServices& grades, session::UserSession session,
                                          web::Request request) {
  auto loading = modules::grades::load_report(grades, std::move(session));
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // Takes the session store and the request's headers because this failure may end the server
    // session, which is also why it is awaited.
    auto failing = answers::pass_failure(sessions, mode, request.headers, std::move(loaded).error());
    co_return co_await std::move(failing);
  }
  co_return middleware::timing::from_cache(web::json_answer(200, loaded->report), loaded->cached);
}

}  // namespace velk::routes::grades
