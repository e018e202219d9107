#include "src/routes/ical_token.hpp"

#include <utility>

#include "core/json.hpp"
#include "src/context/app_state.hpp"
#include "src/routes/answers.hpp"
#include "src/context/request_helpers.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::ical_token {

namespace asio = boost::asio;
using velk_core::json::Object;

std::string feed_address(std::string_view token) { return "/ical/" + std::string(token) + ".ics"; }

asio::awaitable<web::Response> api_ical_token(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto issuing = modules::ical::issue_feed_token(state.cache, *session);
  const std::string token = co_await std::move(issuing);
  Object body;
  body["url"] = feed_address(token);
  co_return web::json_answer(200, body);
}

asio::awaitable<web::Response> api_ical_revoke(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto revoking = modules::ical::revoke_feed_token(state.cache, session->user_id);
  co_await std::move(revoking);
  Object body;
  body["revoked"] = true;
  co_return web::json_answer(200, body);
}

}  // namespace velk::routes::ical_token
