// Keeping a student's sessions alive while pages stay open: each ping
// slides the server session (within a quota), and at most every 900 s
// also rebuilds the classic-ASP bridge, which keeps the intranet's own
// session from timing out while the student only reads pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/auth/bridge_revival.hpp"
#include "src/session/session.hpp"

namespace velk::auth::keep_alive {

inline constexpr std::string_view kPingCountPrefix = "session:ping:";
inline constexpr std::uint64_t kPingWindowSeconds = 3'600;
inline constexpr std::uint64_t kMaxPingsPerWindow = 60;
inline constexpr std::string_view kPassTouchPrefix = "session:passtouch:";
// At most one intranet keep-alive per session in this time, whatever its outcome.
inline constexpr std::uint64_t kPassTouchSeconds = 900;

struct Ping {
  enum class Outcome {
    OverQuota,  // more pings in the window than allowed (refused ones count)
    Kept,
  };
  Outcome outcome = Outcome::Kept;
  // When kept and the session could still be slid: its renewed lifetime.
  // Past its maximum age a session is left to run out.
  std::optional<std::uint64_t> cookie_max_age;
};

// One ping of the session `id`, whose stored record is `session`, with the
// reviver's sessions, cache and bridge. A failed intranet keep-alive is not
// the ping's business: the next data request meets the same failure and
// answers it.
boost::asio::awaitable<Ping> ping(const bridge::Reviver& reviver, std::string id, session::UserSession session);

}  // namespace velk::auth::keep_alive
