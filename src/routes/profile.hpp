// The student profile for the portal's profile page: GET /api/profile answers
// the stored profile, POST /api/profile/refresh drops it; both start a build
// when none is stored (the profile service's work).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/modules/profile.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::profile {

// Gate: session. 200 with the stored profile, 502 while the last build's
// failure mark holds, else 202 {"status":"building"}.
boost::asio::awaitable<web::Response> api_profile(const modules::profile::ProfileService& profiles,
                                                  session::UserSession session, web::Request request);
// Gate: session. 202 {"status":"building"}.
boost::asio::awaitable<web::Response> api_profile_refresh(const modules::profile::ProfileService& profiles,
                                                          session::UserSession session, web::Request request);

}  // namespace velk::routes::profile
