// The phone API's proof of identity. A phone holds its own intranet session
// and sends that session's Cookie header text in "x-pass-cookie"; the server
// asks the intranet's context script who the cookie belongs to, on every
// call (nothing is cached, nothing is stored). The cookie is an intranet
// credential: it is never logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/session/pass_session.hpp"
#include "src/session/session.hpp"
#include "src/http/client.hpp"
#include "src/web/message.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::auth {

inline constexpr std::string_view kPassCookieHeader = "x-pass-cookie";
inline constexpr std::string_view kMissingPassCookie = "missing X-Pass-Cookie";
inline constexpr std::string_view kInvalidPassSession = "invalid VAZU session";
inline constexpr std::string_view kPassUnreachable = "VAZU unreachable";
inline constexpr std::string_view kPhoneTooManyCalls = "too many requests";

// Every phone call that reaches the intranet counts against its client
// address: at most this many per window.
inline constexpr std::uint64_t kPhoneCallsPerWindow = 120;
inline constexpr std::uint64_t kPhoneWindowSeconds = 60;

// Why a phone call is refused before any work. The routes answer them with
// the texts above: 400 "missing X-Pass-Cookie", 401 "invalid VAZU session",
// 502 "VAZU unreachable" and 429 "too many requests".
enum class PhoneRefusal {
  MissingCookie,
  InvalidSession,
  Unreachable,
  TooManyCalls,
};

// The first "x-pass-cookie" header when it is non-empty and made of tabs and
// bytes 32 to 126; none otherwise (`PhoneRefusal::MissingCookie`).
std::optional<std::string> pass_cookie(const web::Request& request);

// What the context script said of a phone cookie.
struct PassCheck {
  enum class Outcome {
    SignedIn,     // a valid "Op.CurrentUserId"
    NotSignedIn,  // the intranet answered, but not for a signed-in user
    Unreachable,  // no answer, an unreadable one, or a server error
  };
  Outcome outcome = Outcome::NotSignedIn;
  std::string user_id;   // set when signed in
  std::string group_id;  // "Op.CurrentGroupId", possibly empty

  bool signed_in() const { return outcome == Outcome::SignedIn; }
  // When not signed in: an outage does not tell the phone that its login is
  // dead.
  PhoneRefusal refusal() const {
    return outcome == Outcome::Unreachable ? PhoneRefusal::Unreachable : PhoneRefusal::InvalidSession;
  }
};

// Reads the context script at `pass_base` with the cookie text, unchanged,
// as the only Cookie header.
boost::asio::awaitable<PassCheck> validate_pass_cookie(http::Client client, std::string pass_base,
                                                       std::string cookie);

// What the checks of a phone call work with: the quota's counts, the
// rule that names the caller's address (the configuration's trusted
// proxies, the desktop program's flag), and the intranet's context script.
struct PhoneCheck {
  cache::Cache cache;
  http::Client http;
  std::shared_ptr<const context::config::Config> config;
  bool local = true;

  static PhoneCheck of(const context::AppState& state);
};

// One count of the caller's address against the phone quota;
// `PhoneRefusal::TooManyCalls` when it is used up.
boost::asio::awaitable<std::optional<PhoneRefusal>> phone_quota(const PhoneCheck& check, const web::Request& request);

// The quota, then the cookie at the configured intranet: who the phone is,
// or why it is refused.
boost::asio::awaitable<velk_core::Result<PassCheck, PhoneRefusal>> identify_phone(const PhoneCheck& check,
                                                                                 const web::Request& request,
                                                                                 std::string cookie);

// A session record (never stored) for work done with a phone's cookie: the
// cookie's pairs, through the bridge when it opens (its cookies and token),
// else the phone's own pairs and no token; the header rebuilt from the map.
// `pass_base` is the intranet's base address.
boost::asio::awaitable<session::UserSession> phone_session(std::string pass_base, auth::bridge::BridgeSetup bridge,
                                                           std::string cookie, std::string user_id,
                                                           std::string group_id);

}  // namespace velk::auth
