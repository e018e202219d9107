// POST /api/session/ping: open pages keep the student's server session (and
// its cookie) alive within a quota, and the intranet's with it
// (`auth::keep_alive`).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/auth/bridge_revival.hpp"
#include "src/context/app_state.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::ping {

// Gate: session (401 without one). 429 over the quota, 204 otherwise (with
// the renewed cookie while the session may still be slid). Bodies are
// always empty.
boost::asio::awaitable<web::Response> api_session_ping(const auth::bridge::Reviver& reviver,
                                                       const context::Mode& mode, gates::SignedIn who,
                                                       web::Request request);

}  // namespace velk::routes::ping
