/*
 * Reads a user's cached year and, as a separate step, starts a year scan with a session made from
 * the phone's cookie. Reading starts nothing: the caller has to ask for the scan.
 * start_phone_year_scan takes the user's claim, then spawns phone_year_scan, which makes the
 * session and hands it to scan_year. No step here gives the claim back, so a scan that ends early
 * still blocks the next one until the claim expires.
 */
#include "src/schedule/phone_year.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "src/auth/phone_cookie.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/year_scan.hpp"

namespace velk::schedule {

namespace asio = boost::asio;
using velk_core::models::AgendaEvent;

std::string phone_scan_claim_key(std::string_view user_id) { return "mobilestats:lock:" + std::string(user_id); }

asio::awaitable<std::vector<AgendaEvent>> phone_year_events(Handles handles, std::string user_id,
                                                            std::string group_id) {
  auto feed_read = user_ical_events(handles, user_id, std::string());
  const FeedMap feed = co_await std::move(feed_read);
  // The feed map must be read first, because whether it is empty decides which year key is looked
  // up.
  auto year_read = handles.cache.get<std::vector<AgendaEvent>>(year_cache_key(group_id, user_id, !feed.empty()));
  std::optional<std::vector<AgendaEvent>> year = co_await std::move(year_read);
  // A year that is not cached and one cached without events look the same to the caller.
  if (!year) co_return std::vector<AgendaEvent>{};
  co_return personalize_events(std::move(*year), feed);
}

PhoneScanServices PhoneScanServices::of(const context::AppState& state, auth::bridge::BridgeSetup bridge) {
  PhoneScanServices services;
  services.bridge = std::move(bridge);
  services.scan_year = [scan = YearScanServices::of(state)](Handles h, session::UserSession session) {
    return seed_group_codes_from_planning(std::move(h), std::move(session), scan);
  };
  return services;
}

asio::awaitable<void> phone_year_scan(Handles handles, PhoneScanServices services, std::string cookie,
                                      std::string user_id, std::string group_id) {
  auto making = auth::phone_session(handles.config->addresses.pass_base, services.bridge, std::move(cookie),
                                    std::move(user_id), std::move(group_id));
  session::UserSession session = co_await std::move(making);
  // Calling an empty std::function would throw, so without a scan service the task just ends.
  if (!services.scan_year) co_return;
  auto scanning = services.scan_year(std::move(handles), std::move(session));
  co_await std::move(scanning);
}

asio::awaitable<void> start_phone_year_scan(Handles handles, PhoneScanServices services, std::string cookie,
                                            std::string user_id, std::string group_id) {
  // Claiming before spawning is what keeps repeated polls to one scan: a poll 60 seconds after a
  // successful claim gets false and returns.
  auto claiming = handles.cache.try_lock(phone_scan_claim_key(user_id), kPhoneScanClaimSeconds);
  const bool claimed = co_await std::move(claiming);
  if (!claimed) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The arguments are moved into the new coroutine, so it outlives this one without sharing its
  // locals; with detached, an exception from the scan reaches nobody.
  asio::co_spawn(executor,
                 phone_year_scan(std::move(handles), std::move(services), std::move(cookie), std::move(user_id),
                                 std::move(group_id)),
                 asio::detached);
}

}  // namespace velk::schedule
