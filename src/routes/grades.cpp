#include "src/routes/grades.hpp"

#include <utility>

#include "src/middleware/timing.hpp"
#include "src/modules/grades.hpp"
#include "src/routes/answers.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::grades {

namespace asio = boost::asio;

asio::awaitable<web::Response> api_grades(const context::AppState& state, web::Request request) {
  auto signing_in = answers::signed_in(request, state.sessions);
  auto session = co_await std::move(signing_in);
  if (!session) co_return std::move(session.error());
  auto loading = modules::grades::load_report(state, std::move(*session));
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    auto failing = answers::pass_failure(state.sessions, context::Mode{state.local}, request.headers, std::move(loaded).error());
    co_return co_await std::move(failing);
  }
  co_return middleware::timing::from_cache(web::json_answer(200, loaded->report), loaded->cached);
}

}  // namespace velk::routes::grades
