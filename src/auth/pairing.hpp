// Phone pairing: a computer shows a one-time token as a QR code, the phone
// app (already signed in to the intranet) hands its cookies over with that
// token, and the waiting page collects the new session. Here: the cache
// entry that carries a pairing from the page to the phone and back, the
// browser binding that keeps the screen's token from being enough to
// collect the session, and the three steps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/auth/login.hpp"
#include "src/cache/cache.hpp"
#include "src/context/app_state.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"

namespace velk::auth::pairing {

inline constexpr std::string_view kEntryPrefix = "pair:";
inline constexpr std::uint64_t kPendingTtlSeconds = 300;
inline constexpr std::uint64_t kPairedTtlSeconds = 120;
inline constexpr std::string_view kQrPrefix = "VELKPAIR:";

// What "pair:" + token holds. The pairing is pending while `session_id` is
// empty; `binding` is the digest of the secret cookie given to the browser
// that showed the token.
struct Entry {
  std::string session_id;
  std::string binding;

  bool pending() const { return session_id.empty(); }

  static constexpr std::string_view json_name = "PairingEntry";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("binding", &Entry::binding), field("session_id", &Entry::session_id)};
  }
};

inline std::string entry_key(std::string_view token) { return std::string(kEntryPrefix).append(token); }

// The browser half of a pairing: a random secret for an HttpOnly cookie,
// and its digest for the entry. The secret itself is never stored.
struct Binding {
  std::string secret;
  std::string digest;
};
Binding new_binding();
// Whether `secret` is the one behind `digest` (constant time; an empty
// digest or secret never matches).
bool binding_matches(std::string_view digest, std::string_view secret);
// The cookie that carries the secret, one per token so that two pairing
// pages open in one browser do not take each other's place.
std::string binding_cookie_name(std::string_view token);

// --- the three steps of a pairing -------------------------------------------

// What a pairing works with: the cache entry, the sessions it opens, and the
// intranet's context script, which proves the phone's cookie.
struct Services {
  cache::Cache cache;
  session::SessionStore sessions;
  http::Client http;
  std::string pass_base;

  static Services of(const context::AppState& state);
};

// The page's side: a fresh token, stored pending for five minutes with the
// digest of the browser binding (the page hands the secret out in a cookie).
struct Opened {
  std::string token;
  Binding binding;
};
boost::asio::awaitable<Opened> open(cache::Cache cache);

// What a poll learns. Only the browser that showed the token learns anything
// about it: another one sees what an unknown token gives, and changes
// nothing. Once ready, the entry is spent.
struct Poll {
  enum class State { Expired, Pending, Ready };
  State state = State::Expired;
  std::string session_id;      // when ready
  std::uint64_t max_age = 0;   // the session cookie's, when ready
};
boost::asio::awaitable<Poll> poll(const Services& services, std::string token,
                                  std::optional<std::string> binding_secret);

// What the phone hands over with the token.
struct PhoneHandOver {
  std::string token;
  std::optional<std::string> pass_cookie;  // none: absent or not header text
  std::string username;                    // its own claim: only picks the calendar address
  std::string moodle_token;
};
// Why a phone's hand-over was refused; the pairing stays pending.
enum class PhoneFailure {
  Expired,         // no pending entry for the token
  MissingCookie,   // no usable "x-pass-cookie"
  InvalidSession,  // the context script gives no user id or no group id
};
// Checks the phone's cookie with the context script, opens the bridge with
// it, looks the calendar address up, stores the new session, re-arms the
// calendar-feed token and attaches the session to the token for two
// minutes; none on success. The steps are the sign-in's own.
boost::asio::awaitable<std::optional<PhoneFailure>> pair_phone(const Services& services, const login::Steps& steps,
                                                               PhoneHandOver hand_over);

}  // namespace velk::auth::pairing
