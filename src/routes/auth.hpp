// Signing in from the login page, and the two small routes around it.
//
// POST "/auth/login-stream" checks the form, counts the attempt and answers
// at once with an event stream; a detached task signs in on the student's
// behalf and reports each step as one "data: n:label" frame, ending with
// "done:<handoff token>" or "error:<message>". GET "/auth/handoff" trades
// that one-time token for the session cookie; GET "/auth/logout" forgets
// the session.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "src/context/app_state.hpp"
#include "src/auth/sso.hpp"
#include "src/web/message.hpp"

namespace velk::routes::auth {

// The Moodle web-service token for the student, or "" when it cannot be had.
// Takes the login, the password and the intranet Cookie header text.
using MoodleTokenLookup =
    std::function<boost::asio::awaitable<std::string>(const std::string&, const std::string&, const std::string&)>;
// Refreshes the student's teaching units from the hub; never fails toward
// its caller. Takes the login, the password and the intranet user id.
using HubRefresh =
    std::function<boost::asio::awaitable<void>(const std::string&, const std::string&, const std::string&)>;

// What the login needs beyond the application state.
struct LoginServices {
  boost::asio::io_context* io = nullptr;
  // The identity provider's and the CAS's hosts (the intranet is the
  // configuration's PASS_URL).
  velk::modules::shib::SsoHosts sso_hosts;
  // Connection seams only (test CA, host routing) for the clients the
  // sign-on and the bridge build for themselves.
  http::ClientOptions transport;
  // Unset: no Moodle token / no hub refresh.
  MoodleTokenLookup moodle_token;
  HubRefresh hub_refresh;
};

inline constexpr std::size_t kMaxUsernameBytes = 128;
inline constexpr std::size_t kMaxPasswordBytes = 256;
inline constexpr std::uint64_t kLoginAttemptsPerWindow = 10;
inline constexpr std::uint64_t kLoginWindowSeconds = 60;
inline constexpr std::uint64_t kHandoffTtlSeconds = 60;
inline constexpr std::string_view kContextPath = "/OpDotNet/Context/context.jsx?appId=0";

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
                                                                    velk::auth::AuthSession session);

// Handlers, each bound to the state (and the login to its services) when the
// route table registers them.
boost::asio::awaitable<web::Response> login_stream(AppState state, LoginServices services, web::Request request);
boost::asio::awaitable<web::Response> handoff(AppState state, web::Request request);
boost::asio::awaitable<web::Response> logout(AppState state, web::Request request);

}  // namespace velk::routes::auth
