// The student profile for the portal's profile page: GET /api/profile answers
// the stored profile, POST /api/profile/refresh drops it; both start a build
// when none is stored (the profile service's work).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/modules/profile.hpp"
#include "src/web/message.hpp"

namespace velk::routes::profile {

// 401 without a session; 200 with the stored profile, 502 while the last
// build's failure mark holds, else 202 {"status":"building"}.
boost::asio::awaitable<web::Response> api_profile(context::AppState state, const modules::profile::ProfileService& profiles,
                                                  web::Request request);
// 401 without a session; else 202 {"status":"building"}.
boost::asio::awaitable<web::Response> api_profile_refresh(context::AppState state,
                                                          const modules::profile::ProfileService& profiles,
                                                          web::Request request);

}  // namespace velk::routes::profile
