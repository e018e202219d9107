// The signed-in user's session record, its two lifetime limits, and the store
// that keeps records in the cache under "session:" + id (and, in the desktop
// program, mirrors the current one into a sealed file).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "src/session/pass_session.hpp"
#include "src/cache/cache.hpp"

namespace velk::session::local_session {
class KeyProvider;
}

namespace velk::session {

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
  // The hub's ECTS credits per teaching unit, read at sign-in (the hub needs
  // the password): kept with the session so that a restored one gives the
  // grades the sign-in gave.
  std::map<std::string, double> hub_ects;

  friend bool operator==(const UserSession&, const UserSession&) = default;

  static constexpr std::string_view json_name = "UserSession";
  // A record without credits is written as it was before they were kept.
  static bool no_credits(const std::map<std::string, double>& credits) { return credits.empty(); }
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
                      field("created_at", &UserSession::created_at).or_default(),
                      field("hub_ects", &UserSession::hub_ects).or_default().skip_if(&no_credits)};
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

class Persistence;

inline constexpr std::string_view kSessionKeyPrefix = "session:";

// Reads and writes session records under "session:" + id, which the cache
// keeps local: no operation here reaches the remote shared cache. Copies
// share the cache and the persistence. No operation reports an error: the caller only
// ever sees "nothing" from `get` and `slide`. Each operation's awaitable
// holds its own copy of the store, so the store it was called on may go
// away before it is awaited.
class SessionStore {
 public:
  SessionStore(cache::Cache cache, Lifetime lifetime, WallClock clock = unix_now);

  // The record, or nothing when absent, expired or unreadable (the cache
  // logs an unreadable one and leaves it in place).
  boost::asio::awaitable<std::optional<UserSession>> get(std::string id) const;
  // Stores a new session for what is left of its lifetime (at least 1 s)
  // and seals it as the one sealed file.
  boost::asio::awaitable<void> set(std::string id, UserSession session) const;
  // Rewrites a live session, keeping its expiry; never brings one back.
  boost::asio::awaitable<void> update(std::string id, UserSession session) const;
  // Renews a live session's time to live; the new one, or nothing once the
  // maximum age is reached. A record without a usable creation time is
  // stored as created now.
  boost::asio::awaitable<std::optional<std::uint64_t>> slide(std::string id, UserSession session) const;
  // Removes the session and its sealed file.
  boost::asio::awaitable<void> del(std::string id) const;

  // This store with a sealed copy kept in `dir`.
  SessionStore with_persistence(std::filesystem::path dir,
                                std::shared_ptr<const local_session::KeyProvider> key) &&;
  // Puts the live sealed session signed in last back into the cache, and
  // answers its id (Persistence::take_back: which files are kept, which are
  // deleted). The file work runs off the event loop.
  boost::asio::awaitable<std::optional<std::string>> restore() const;
  // Ends once the restore that `open_persistent` began has ended; at once
  // for a store without one.
  boost::asio::awaitable<void> restored() const;

  const Lifetime& lifetime() const { return lifetime_; }
  const std::shared_ptr<Persistence>& persistence() const { return persistence_; }

 private:
  struct Ops;
  struct Restoring;
  friend SessionStore open_persistent(SessionStore, std::filesystem::path,
                                      std::shared_ptr<const local_session::KeyProvider>, boost::asio::io_context&);

  cache::Cache cache_;
  Lifetime lifetime_;
  WallClock clock_;
  std::shared_ptr<Persistence> persistence_;
  // Set while the restore at launch may still be running; shared by copies.
  std::shared_ptr<Restoring> restoring_;
};

// The desktop start-up step: attaches the sealed copy in `dir` and begins,
// on `io`, the restore of the last session, which logs "session restaurée"
// when one came back. The store comes back at once. Its operations, and
// those of its copies, first wait for the restore to end (without holding a
// thread), so a request that comes meanwhile sees the restored session,
// while answers that need no session never wait for the sealing key (the
// keyring, which may be slow to load or to answer).
SessionStore open_persistent(SessionStore store, std::filesystem::path dir,
                             std::shared_ptr<const local_session::KeyProvider> key, boost::asio::io_context& io);

}  // namespace velk::session
