// The private address of the student's calendar feed: handed out (an
// existing live token is reused) and revoked. The token names a snapshot of
// the student's intranet session from which the public feed reads the
// timetable; the sign-in refreshes that snapshot (`refresh_ical_snapshot`).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::ical_token {

// The feed's address for a token, relative to the server's origin.
std::string feed_address(std::string_view token);

// GET "/api/ical/token": {"url": "/ical/<token>.ics"}. Gate: session.
boost::asio::awaitable<web::Response> api_ical_token(const cache::Cache& cache, session::UserSession session,
                                                     web::Request request);
// POST "/api/ical/revoke": {"revoked": true}, token or not. Gate: session.
boost::asio::awaitable<web::Response> api_ical_revoke(const cache::Cache& cache, session::UserSession session,
                                                      web::Request request);


}  // namespace velk::routes::ical_token
