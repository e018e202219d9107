// The student's own calendar feed address: set, forgotten, discovered. The
// address tells the timetable which events of the group are the student's,
// so it is accepted only on the school's domain and only once it has
// answered with a calendar. The saved address, the session's copy of it and
// the parsed feed kept for the student change together.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::modules::ical_settings {

// The handles the feed settings work through; a copy shares them.
struct FeedServices {
  cache::Cache cache;
  session::SessionStore sessions;
  // The hub's lookup of the address.
  http::Client http;
  // The feed's own download: no redirects, https only.
  http::Client ical_client;
  std::shared_ptr<const context::config::Config> config;

  static FeedServices of(const context::AppState& state);
};

// Each call's `services` must outlive its awaiting.

// Sets `url` (trimmed) as the feed of `user_id`, also in the stored session
// `session_id` names (when any): the number of events it holds, or the
// French text that says what is wrong with it (nothing is stored then).
boost::asio::awaitable<velk_core::Result<std::size_t, std::string>> set_feed(const FeedServices& services,
                                                                             std::optional<std::string> session_id,
                                                                             std::string user_id, std::string url);

// Forgets the saved address, blanks the session's copy, drops the parsed feed.
boost::asio::awaitable<void> forget_feed(const FeedServices& services, std::optional<std::string> session_id,
                                         std::string user_id);

// The address the hub knows for the login, set as `set_feed` does: the
// address once set, none when the hub knows none or it was refused.
boost::asio::awaitable<std::optional<std::string>> discover_feed(const FeedServices& services,
                                                                 std::optional<std::string> session_id,
                                                                 std::string user_id, std::string login);

}  // namespace velk::modules::ical_settings
