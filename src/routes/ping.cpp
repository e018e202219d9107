#include "src/routes/ping.hpp"

#include <utility>

#include "src/auth/keep_alive.hpp"
#include "src/context/request_helpers.hpp"

namespace velk::routes::ping {

namespace keep_alive = velk::auth::keep_alive;

boost::asio::awaitable<web::Response> api_session_ping(const context::AppState& state,
                                                       const velk::auth::bridge::BridgeSetup& setup, web::Request request) {
  const auto id = context::get_session_id(request.headers);
  if (!id) co_return web::status_only(401);
  auto pinging = keep_alive::ping(state, *id, setup);
  const keep_alive::Ping ping = co_await std::move(pinging);
  if (ping.outcome == keep_alive::Ping::Outcome::NoSession) co_return web::status_only(401);
  if (ping.outcome == keep_alive::Ping::Outcome::OverQuota) co_return web::status_only(429);
  web::Response res = web::status_only(204);
  if (ping.cookie_max_age) res.add_header("Set-Cookie", context::session_cookie(*id, *ping.cookie_max_age, state.local));
  co_return res;
}

}  // namespace velk::routes::ping
