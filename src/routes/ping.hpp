// POST /api/session/ping: open pages keep the student's server session (and
// its cookie) alive within a quota, and at most every 900 s the ping also
// rebuilds the classic-ASP bridge, which keeps the intranet's own session
// from timing out while the student only reads pages.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/web/message.hpp"

namespace velk::routes::ping {

inline constexpr std::string_view kPingCountPrefix = "session:ping:";
inline constexpr std::uint64_t kPingWindowSeconds = 3'600;
inline constexpr std::uint64_t kMaxPingsPerWindow = 60;
inline constexpr std::string_view kPassTouchPrefix = "session:passtouch:";
// At most one intranet keep-alive per session in this time, whatever its outcome.
inline constexpr std::uint64_t kPassTouchSeconds = 900;

// 401 without a session, 429 over the quota, 204 otherwise (with the renewed
// cookie while the session may still be slid). Bodies are always empty.
boost::asio::awaitable<web::Response> api_session_ping(const context::AppState& state,
                                                       const velk::auth::bridge::BridgeSetup& setup, web::Request request);

}  // namespace velk::routes::ping
