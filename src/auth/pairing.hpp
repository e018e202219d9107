// The pieces of phone pairing that are not HTTP: the one-time token, the
// cache entry that carries a pairing from the page to the phone and back,
// the browser binding that keeps the screen's token from being enough to
// collect the session, and the readers of what the phone hands over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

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

// Exactly 36 bytes, each a hex digit (either case) or '-'. Where the
// hyphens stand is not looked at.
bool is_token_shape(std::string_view token);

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

// Where the intranet's context script lies below its origin; it names the
// signed-in user's ids ("Op.CurrentUserId", "Op.CurrentGroupId").
inline constexpr std::string_view kContextScriptPath = "/OpDotNet/Context/context.jsx?appId=0";

// The value given to `name` in the intranet's context script: the text
// after the first `name=` up to the next ';' (or the end), trimmed, then
// stripped of quotes at both ends. Empty when the name does not occur.
std::string context_value(std::string_view script, std::string_view name);
// A user id the phone route accepts: an unsigned decimal (optional '+')
// that fits 64 bits and is above zero.
bool is_signed_in_user_id(std::string_view text);
// The same id in canonical decimal ("+04711" is "4711"), as the sign-in
// keeps it; none when the phone route would not accept it.
std::optional<std::string> canonical_user_id(std::string_view text);

}  // namespace velk::auth::pairing
