// Phone pairing's routes (`auth::pairing` holds the pairing itself).
//
// Routes: GET "/pair" (every configuration), GET "/api/pair/poll" and
// POST "/api/mobile/pair" (hosted configuration only; the local router does
// not register them).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/auth/login.hpp"
#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pair {

// GET "/pair": the French page with a fresh token, and the browser binding
// cookie that the poll asks for.
boost::asio::awaitable<web::Response> pair_page(const context::AppState& state, web::Request request);
// GET "/api/pair/poll?token=": pending, expired, or the session cookie once.
boost::asio::awaitable<web::Response> api_pair_poll(const context::AppState& state, web::Request request);
// POST "/api/mobile/pair": the phone's form and its "x-pass-cookie" header;
// `steps` are the sign-in's (bridge, calendar address, feed token).
boost::asio::awaitable<web::Response> api_mobile_pair(const context::AppState& state,
                                                      const velk::auth::login::Steps& steps, web::Request request);

// The page's values (templates/pair.html).
struct PairTemplate {
  std::optional<std::string> nonce;  // none: the style and script carry no nonce
  std::string svg;                   // trusted: built here from the token alone
  std::string token;
};

}  // namespace velk::routes::pair
