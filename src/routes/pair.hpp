// Phone pairing: a computer shows a one-time token as a QR code, the phone
// app (already signed in to the intranet) hands its cookies over with that
// token, and the waiting page collects the new session cookie.
//
// Routes: GET "/pair" (every configuration), GET "/api/pair/poll" and
// POST "/api/mobile/pair" (hosted configuration only; the local router does
// not register them).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/session/pass_session.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pair {

// What the classic-ASP bridge set-up gives back: its token and the cookies
// then held for the intranet (empty: keep the phone's own).
struct BridgeOpened {
  std::string asp_token;
  velk::session::CookieMap cookies;
};

// The steps of the phone route that belong to the intranet and calendar
// modules, handed in by whoever builds the router. A step left empty is
// skipped: no bridge (the first request that needs it revives it), no
// calendar address, no feed token to re-arm.
struct PhoneSteps {
  // None when the set-up failed.
  std::function<boost::asio::awaitable<std::optional<BridgeOpened>>(context::AppState, velk::session::AuthSession)> open_bridge;
  // The hub's calendar export address for a login, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(context::AppState, std::string login)> calendar_address;
  // The feed address the student saved, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(context::AppState, std::string user_id)> remembered_feed;
  // Re-arms the student's calendar-feed token with the new session.
  std::function<boost::asio::awaitable<void>(context::AppState, velk::session::UserSession)> refresh_calendar_token;
};

// GET "/pair": the French page with a fresh token, and the browser binding
// cookie that the poll asks for.
boost::asio::awaitable<web::Response> pair_page(context::AppState state, web::Request request);
// GET "/api/pair/poll?token=": pending, expired, or the session cookie once.
boost::asio::awaitable<web::Response> api_pair_poll(context::AppState state, web::Request request);
// POST "/api/mobile/pair": the phone's form and its "x-pass-cookie" header.
boost::asio::awaitable<web::Response> api_mobile_pair(context::AppState state, web::Request request, PhoneSteps steps);

// "VELKPAIR:" + token as an inline SVG QR code (level M, quiet zone 4,
// modules of ceil(240 / (n + 8)) px); empty when it cannot be encoded.
std::string qr_svg(std::string_view text);

// The page's values (templates/pair.html).
struct PairTemplate {
  std::optional<std::string> nonce;  // none: the style and script carry no nonce
  std::string svg;                   // trusted: built here from the token alone
  std::string token;
};

}  // namespace velk::routes::pair
