// The phone's year statistics: the year of events the year scan cached for
// the user (the group's when the user has a personal calendar, the user's
// own otherwise), and the scan a phone starts for it with its own intranet
// cookie when it finds none. A phone polls while the scan runs, so a scan is
// started only when a per-user claim with an expiry can be taken.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/schedule/handles.hpp"
#include "src/session/session.hpp"

namespace velk::schedule {

// Longer than the year scan's own lock: a phone that polls on a year that
// stays empty starts one scan per claim.
inline constexpr std::uint64_t kPhoneScanClaimSeconds = 900;

// "mobilestats:lock:" + user id.
std::string phone_scan_claim_key(std::string_view user_id);

// The user's cached year, personalised by their calendar map (learners
// cleared, the feed's times merged, only the feed's events when it has any);
// empty when nothing is cached.
boost::asio::awaitable<std::vector<velk_core::models::AgendaEvent>> phone_year_events(Handles handles,
                                                                                     std::string user_id,
                                                                                     std::string group_id);

// What the scan task calls beyond its handles; tests replace them.
struct PhoneScanServices {
  auth::bridge::BridgeSetup bridge;
  std::function<boost::asio::awaitable<void>(Handles, session::UserSession)> scan_year;

  // The configured intranet's bridge and the year scan.
  static PhoneScanServices of(const context::AppState& state, auth::bridge::BridgeSetup bridge);
};

// The year scan with a session made from the phone's cookie, run to its end;
// nothing is reported. The cookie opens the configured intranet's session.
boost::asio::awaitable<void> phone_year_scan(Handles handles, PhoneScanServices services, std::string cookie,
                                             std::string user_id, std::string group_id);

// Starts `phone_year_scan` detached, with its own copies of the handles and
// services, when the user's claim can be taken.
boost::asio::awaitable<void> start_phone_year_scan(Handles handles, PhoneScanServices services, std::string cookie,
                                                   std::string user_id, std::string group_id);

}  // namespace velk::schedule
