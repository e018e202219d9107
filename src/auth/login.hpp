// Signing in on the student's behalf with the login page's credentials:
// the single sign-on, the student's ids from the intranet context script,
// the classic-ASP bridge, the calendar, Moodle and hub lookups side by side,
// then the stored session and a one-time hand-off token for it. Each step is
// reported as it starts, for the page's progress bar.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/auth/sso.hpp"
#include "src/context/app_state.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"

namespace velk::auth::login {

// The Moodle web-service token for the student, or "" when it cannot be had.
// Takes the login, the password and the intranet Cookie header text.
using MoodleTokenLookup =
    std::function<boost::asio::awaitable<std::string>(const std::string&, const std::string&, const std::string&)>;
// Refreshes the student's teaching units from the hub; never fails toward
// its caller. Takes the login, the password and the intranet user id.
using HubRefresh =
    std::function<boost::asio::awaitable<void>(const std::string&, const std::string&, const std::string&)>;

// What the login needs beyond the application state.
struct Services {
  boost::asio::io_context* io = nullptr;
  // The identity provider's and the CAS's hosts (the intranet is the
  // configuration's PASS_URL).
  velk::auth::shib::SsoHosts sso_hosts;
  // Connection seams only (test CA, host routing) for the clients the
  // sign-on and the bridge build for themselves.
  http::ClientOptions transport;
  // Unset: no Moodle token / no hub refresh.
  MoodleTokenLookup moodle_token;
  HubRefresh hub_refresh;
};

// The steps of the sign-in that belong to the intranet and calendar modules
// above this floor, handed in by the route. A step left empty is skipped.
struct Steps {
  // The classic-ASP hand-over with the new session's cookies. A failure is
  // logged and leaves the session without a bridge: the first request that
  // needs one revives it.
  bridge::BridgeSetup open_bridge;
  // The hub's calendar export address for a login, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string login)> calendar_address;
  // The feed address the student saved, or none.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string user_id)> remembered_feed;
  // Re-arms the student's calendar-feed token with the new session.
  std::function<boost::asio::awaitable<void>(session::UserSession)> refresh_calendar_token;
};

// The steps as they start, in this order.
enum class Step { SignOn = 1, Profile, Bridge, Lookups, Finish };
using Progress = std::function<void(Step)>;

// Why a sign-in stopped; nothing is stored then.
enum class Failure {
  SignOn,   // wrong credentials, or the school's sign-on unreachable
  Profile,  // the intranet gave no usable student ids
};

inline constexpr std::uint64_t kHandoffTtlSeconds = 60;

// The value assigned to `name` in a script ("name=value;"), quotes and
// blanks removed; none when missing, empty or "0".
std::optional<std::string> extract_js_var(std::string_view script, std::string_view name);

struct UserContext {
  std::string user_id;   // canonical decimal, never "0"
  std::string group_id;  // never empty
};

// The student's ids from the intranet context script. Every reader of that
// script (login, pairing) goes through here, so user-keyed entries never
// split between "+4711", "04711" and "4711".
std::optional<UserContext> parse_user_context(std::string_view script);

// Reads the context script with the student's cookies.
boost::asio::awaitable<std::optional<UserContext>> get_user_context(const http::Client& client, std::string base,
                                                                    session::AuthSession session);

// Signs in and stores the session; gives the hand-off token under which
// "handoff:" + token names the new session id for a minute. Every copy of
// the password this frame holds is wiped, whatever the outcome.
boost::asio::awaitable<velk_core::Result<std::string, Failure>> sign_in(context::AppState state, Services services,
                                                                        Steps steps, std::string username,
                                                                        std::string password, Progress progress);

}  // namespace velk::auth::login
