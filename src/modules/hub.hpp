// The school hub: the student's teaching units with their results and
// credits. The hub answers its JSON API only with a bearer token that it hands
// out once a browser has been through the identity provider and the CAS
// login, so the sign-in below plays that browser. The units are kept in the
// cache for 30 days, refreshed at each login, and read back by the grades.
//
// The sign-in clients and the address helpers at the end are shared with the
// Moodle client, which goes through the same sign-on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/hub.hpp"
#include "core/result.hpp"
#include "src/auth/sso.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/http/client.hpp"
#include "src/auth/shib.hpp"

namespace velk::modules::hub {

using velk_core::hub::HubUe;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kUeKeyPrefix = "hub:ue:";
inline constexpr std::uint64_t kUeTtlSeconds = 2592000;  // 30 days
inline constexpr std::chrono::milliseconds kRefreshBudget{40000};

// Where the hub and the sign-on live, and how to reach them.
struct Settings {
  std::string hub_base;  // https origin, no trailing slash
  std::string hub_host;
  auth::shib::SsoHosts hosts;
  std::string idp_entity_id;  // sent in the WAYF choice
  // Connection settings of the sign-in clients (trust, host routing); the
  // sign-in sets user agent, cookies and redirect rules itself.
  http::ClientOptions transport;
  // The whole refresh at login, sign-in included.
  std::chrono::milliseconds budget = kRefreshBudget;

  static Settings from(const context::config::Addresses& addresses, http::ClientOptions transport = {});
};

// --- the sign-in clients (shared with the Moodle client) ----------------------

// The two clients of one sign-in, on one fresh cookie jar that no other
// sign-in sees: `manual` follows no redirect (steps walked by hand),
// `following` follows redirects to trusted https hosts only.
struct SsoClients {
  std::shared_ptr<http::CookieJar> jar;
  http::Client manual;
  http::Client following;
  // No request of the sign-in runs past this moment, when set.
  std::optional<Clock::time_point> deadline;

  // Sends through `client`, its time-out cut down to what is left before
  // the deadline; a request that would start after it fails as a time-out.
  boost::asio::awaitable<velk_core::Result<http::Response, http::Error>> send(const http::Client& client,
                                                                              http::Request request) const;
};

// Browser user agent, no other default header, 8 s to connect, 20 s per
// request, https only.
SsoClients make_sso_clients(boost::asio::io_context& io, const http::ClientOptions& transport,
                            const auth::shib::SsoHosts& hosts, std::string extra_host);

// The host of an address as the URL parser gives it (lower case, no port).
std::optional<std::string> host_of(std::string_view url);
// The CAS and identity-provider hosts of the configured addresses.
auth::shib::SsoHosts sso_hosts_of(const context::config::Addresses& addresses);
// The entity id the identity provider is chosen by in the WAYF form.
std::string idp_entity_id(const context::config::Addresses& addresses);
// An address fit for a log line: no query or fragment (tickets, SAML state
// and tokens travel there), at most `max_chars` characters.
std::string loggable_url(std::string_view url, std::size_t max_chars = 100);
// The first `max_chars` characters of a text.
std::string first_chars(std::string_view text, std::size_t max_chars);

struct Page {
  std::string url;
  std::string body;
};

// Posts the WAYF choice of the identity provider to `action` through the
// manual client; the Location it answers with, resolved.
boost::asio::awaitable<std::optional<std::string>> post_wayf(SsoClients clients, std::string action,
                                                             std::string entity_id);

// A GET of `url`.
http::Request get_request(std::string url);

// Posts the student's credentials through the CAS login form of `login`
// with the following client (logging `posting` under `log_module`); the
// page it lands on. None when the page has no such form, when its action is
// not on the CAS host (then `off_cas` is logged as a warning) or when the
// post fails.
boost::asio::awaitable<std::optional<Page>> post_to_cas(const SsoClients& clients, const auth::shib::SsoHosts& hosts,
                                                        const Page& login, const auth::CasCredentials& credentials,
                                                        std::string_view log_module, std::string_view off_cas,
                                                        std::string_view posting);

// How a walk of redirects is bounded and told in the log.
struct RedirectWalk {
  int max_requests = 0;
  std::string_view log_module;
  std::string_view too_many;  // the warning when the walk needs more requests
  std::string_view each_hop;  // a debug line's start before every next address; empty: none
};

// GETs from `start` with a client that follows no redirect, following 3xx
// answers by hand, at most `walk.max_requests` requests; the first other
// answer's address and body.
boost::asio::awaitable<std::optional<Page>> walk_by_hand(SsoClients clients, std::string start, RedirectWalk walk);

// --- the hub ------------------------------------------------------------------

// GETs from `start` with a client that follows no redirect, following 3xx
// answers by hand, at most 12 requests; the first other answer's address and
// body.
boost::asio::awaitable<std::optional<Page>> walk_redirects(SsoClients clients, std::string start);

// Signs in as a browser would and gives the hub's bearer token. The password
// is posted only to a login form whose action is on the CAS host.
boost::asio::awaitable<std::optional<std::string>> sign_in(Settings settings, SsoClients clients,
                                                           const auth::CasCredentials& credentials);

// Whether the address is the hub itself: its host is the hub's and its path
// is not under "/Shibboleth.sso". The scheme does not count.
bool is_on_hub(std::string_view url, std::string_view hub_host);

// Signs in on fresh clients and reads the student's units (possibly none).
boost::asio::awaitable<std::optional<std::vector<HubUe>>> fetch_ues(boost::asio::io_context& io, Settings settings,
                                                                    std::string user_id,
                                                                    const auth::CasCredentials& credentials);

// At login: reads the units within `settings.budget` and keeps a non-empty
// list for 30 days; answers their credits per unit (empty when the hub gave
// none), which the session keeps. Never fails; the log tells what happened.
boost::asio::awaitable<std::map<std::string, double>> refresh_at_login(boost::asio::io_context& io, Settings settings, cache::Cache cache,
                                              std::string user_id, const auth::CasCredentials& credentials);

// The kept units; none when absent, unreadable or empty. Never asks the hub.
boost::asio::awaitable<std::optional<std::vector<HubUe>>> cached_ues(cache::Cache cache, std::string user_id);

}  // namespace velk::modules::hub
