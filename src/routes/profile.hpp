// The student profile for the portal's profile page: GET /api/profile answers
// the stored profile, POST /api/profile/refresh drops it; both start a build
// when none is stored.
//
// Reading the record takes up to nine intranet pages, so no request ever
// waits for it: a detached build reads them one at a time on the student's
// background lane, stores the profile for a day and, on the way, remembers the
// calendar address found on the export tab. A cache lock keeps one build per
// student; a build that read nothing leaves a short failure mark so that the
// page's polls stop starting builds against a session that cannot be read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/emargement/header.hpp"
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "src/web/message.hpp"

namespace velk::routes::profile {

inline constexpr std::uint64_t kProfileSeconds = 86400;
inline constexpr std::uint64_t kLockSeconds = 120;
// Long enough to outlast a visit's polls (20 × 1.5 s), short enough that a
// student who signs in again soon is read again.
inline constexpr std::uint64_t kFailedSeconds = 60;

// Cache keys of the feature.
std::string profile_key(std::string_view user_id);  // "profile:v5:{user_id}"
std::string lock_key(std::string_view user_id);     // "profilelock:{user_id}"
std::string failed_key(std::string_view user_id);   // "profile:failed:{user_id}"
std::string sheet_key(std::string_view user_id);    // "emarg:header:{user_id}"

// RFC 3339 in UTC with the offset "+00:00" and as many fractional digits
// (none, 3, 6 or 9) as the instant needs.
std::string rfc3339_utc(std::chrono::system_clock::time_point at);
std::string rfc3339_utc_now();

// The header of the student's attendance sheet when the sheet lookup stored
// under "emarg:header:{user_id}" found it; none for any other outcome, and
// for an absent or unreadable lookup. Never searches for the sheet.
boost::asio::awaitable<std::optional<velk_core::emargement::header::SheetHeader>> sheet_header(
    cache::Cache cache, std::string user_id);

// What the build takes from outside the record: the sheet header already
// known for the student (the sheet feature may supply its own lookup here)
// and the clock that stamps the profile.
struct BuildServices {
  std::function<boost::asio::awaitable<std::optional<velk_core::emargement::header::SheetHeader>>(cache::Cache,
                                                                                                  std::string)>
      sheet_header = &velk::routes::profile::sheet_header;
  std::function<std::string()> now = &rfc3339_utc_now;
};

// The build itself: lock, record, remembered feed, sheet header, store,
// unlock. Ends without effect when another build of the student holds the
// lock. Never fails and never drops the student's server session.
boost::asio::awaitable<void> run_build(context::AppState state, ::velk::session::UserSession session,
                                       BuildServices services);

// Starts `run_build` detached on `executor` with copies of everything it
// needs; returns at once.
void spawn_build(const context::AppState& state, const ::velk::session::UserSession& session,
                 boost::asio::any_io_executor executor, BuildServices services = {});

boost::asio::awaitable<web::Response> api_profile(context::AppState state, web::Request request, BuildServices services);
boost::asio::awaitable<web::Response> api_profile_refresh(context::AppState state, web::Request request,
                                                          BuildServices services);

// The handlers for the route table, each holding its own copy of the state.

}  // namespace velk::routes::profile
