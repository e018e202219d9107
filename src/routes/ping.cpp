/*
 * Answers the keep-alive calls of open pages by turning the outcome of keep_alive::ping into a
 * status and, at times, a renewed session cookie.
 */
#include "src/routes/ping.hpp"

#include <utility>

#include "src/auth/keep_alive.hpp"
#include "src/context/request_helpers.hpp"

namespace velk::routes::ping {

namespace keep_alive = auth::keep_alive;

boost::asio::awaitable<web::Response> api_session_ping(const auth::bridge::Reviver& reviver,
                                                       const context::Mode& mode, gates::SignedIn who,
                                                       web::Request /*request*/) {
  // The session is moved away but its id is not, because the cookie below still needs it.
  auto pinging = keep_alive::ping(reviver, who.session_id, std::move(who.session));
  const keep_alive::Ping ping = co_await std::move(pinging);
  if (ping.outcome == keep_alive::Ping::Outcome::OverQuota) co_return web::status_only(429);
  web::Response res = web::status_only(204);
  // Without a max age the browser's cookie is left as it is and the 204 goes out alone.
  if (ping.cookie_max_age) {
    res.add_header("Set-Cookie", context::session_cookie(who.session_id, *ping.cookie_max_age, mode.local));
  }
  co_return res;
}

}  // namespace velk::routes::ping
