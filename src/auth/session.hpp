// The signed-in user's session record, its two lifetime limits, and the store
// that keeps records in the cache under "session:" + id (and, in the desktop
// program, mirrors the current one into a sealed file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "src/auth/pass_session.hpp"

namespace velk::auth::session {

// Session records hold cookies and tokens: no printing operator, never logged.
struct UserSession {
  AuthSession auth;
  std::string asp_token;
  std::string user_id;
  std::string group_id;
  std::string username;
  std::string ical_url;
  std::string moodle_token;
  std::string display_name;
  std::string csrf_token;
  // Whole Unix seconds (UTC); 0 means not recorded.
  std::uint64_t created_at = 0;

  friend bool operator==(const UserSession&, const UserSession&) = default;

  static constexpr std::string_view json_name = "UserSession";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("auth", &UserSession::auth),
                      field("asp_token", &UserSession::asp_token),
                      field("user_id", &UserSession::user_id),
                      field("group_id", &UserSession::group_id),
                      field("username", &UserSession::username).or_default(),
                      field("ical_url", &UserSession::ical_url),
                      field("moodle_token", &UserSession::moodle_token),
                      field("display_name", &UserSession::display_name).or_default(),
                      field("csrf_token", &UserSession::csrf_token).or_default(),
                      field("created_at", &UserSession::created_at).or_default()};
  }
};

// Wall-clock time in whole Unix seconds (UTC); injectable for tests.
using WallClock = std::function<std::uint64_t()>;
// The system clock; a clock set before the epoch reads 0.
std::uint64_t unix_now();

inline constexpr std::uint64_t kDefaultSessionTtlSeconds = 86'400;
inline constexpr std::uint64_t kDefaultSessionMaxAgeSeconds = 604'800;

struct Lifetime {
  // Sliding time to live, renewed by the keep-alive ping.
  std::uint64_t ttl = kDefaultSessionTtlSeconds;
  // Absolute maximum age, counted from `created_at`.
  std::uint64_t max_age = kDefaultSessionMaxAgeSeconds;

  // Seconds left for a stored record: what remains of `max_age`, at most
  // `ttl`; 0 once the maximum age is reached. A record without a creation
  // time, or created in the future, counts as just created.
  std::uint64_t remaining(const UserSession& session, std::uint64_t now) const;
  std::uint64_t remaining(const UserSession& session) const { return remaining(session, unix_now()); }
};

}  // namespace velk::auth::session
