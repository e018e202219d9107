// The intranet's context script, the one place that says who an intranet
// cookie belongs to: "Op.CurrentUserId" and "Op.CurrentGroupId" assigned in
// JavaScript text. The login, the phone's proof of identity and phone
// pairing all read it here; they differ only in how strictly they read a
// value (the login's rule wants the closing ';', the phone's does not).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/http/client.hpp"

namespace velk::auth::context_script {

// Where the script lies below the intranet's origin.
inline constexpr std::string_view kPath = "/OpDotNet/Context/context.jsx?appId=0";
inline constexpr std::string_view kUserId = "Op.CurrentUserId";
inline constexpr std::string_view kGroupId = "Op.CurrentGroupId";

// A GET of the script at `base` with `cookie_header`, unchanged, as the only
// Cookie header; the answer with its body decoded to text. The status is
// not looked at here: each caller says what an error status means to it.
boost::asio::awaitable<velk_core::Result<http::Response, http::Error>> fetch(http::Client client, std::string base,
                                                                             std::string cookie_header);

// --- the phone's rule (proof of identity and pairing) -----------------------

// The value given to `name`: the text after the first `name=` up to the next
// ';' (or the end), trimmed, then stripped of quotes at both ends. Empty
// when the name does not occur.
std::string context_value(std::string_view script, std::string_view name);
// The same id in canonical decimal ("+04711" is "4711"): an unsigned decimal
// (optional '+') that fits 64 bits and is above zero; none otherwise.
std::optional<std::string> canonical_user_id(std::string_view text);
inline bool is_signed_in_user_id(std::string_view text) { return canonical_user_id(text).has_value(); }

// --- the login's rule -------------------------------------------------------

// The value assigned to `name` in a script ("name=value;"), quotes and
// blanks removed; none when missing, without its ';', empty or "0".
std::optional<std::string> extract_js_var(std::string_view script, std::string_view name);

struct UserContext {
  std::string user_id;   // canonical decimal, never "0"
  std::string group_id;  // never empty
};

// The student's ids by the login's rule, the user id in canonical decimal,
// so that user-keyed entries never split between "+4711", "04711" and
// "4711".
std::optional<UserContext> parse_user_context(std::string_view script);

}  // namespace velk::auth::context_script
