#include "src/routes/campus.hpp"

#include <optional>
#include <string>

#include "core/json.hpp"
#include "src/context/request_helpers.hpp"
#include "src/context/telemetry.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::campus {

namespace asio = boost::asio;

asio::awaitable<web::Response> api_user_campus(context::AppState state, web::Request request) {
  auto load = context::get_user_session(request, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto vote = context::telemetry::home_campus(state.cache, session->user_id);
  std::optional<std::string> campus = co_await std::move(vote);
  velk_core::json::Object answer = velk_core::json::Object::object();
  answer["campus"] = campus ? velk_core::json::Object(*campus) : velk_core::json::Object(nullptr);
  co_return web::json_answer(200, answer);
}

}  // namespace velk::routes::campus
