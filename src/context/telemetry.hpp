// Coarse traits of a signed-in student that the pages expose next to the
// analytics script: the campus mostly attended, whether a calendar feed is on
// file, whether a web-push subscription is stored. Only reads; never fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"

namespace velk::context::telemetry {

// The reads owned by the calendar-feed and push modules.
struct TraitSources {
  // The remembered calendar feed address of a user id; none when missing or
  // unreadable.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string user_id)> remembered_feed;
  // Whether a web-push subscription is stored for a user id.
  std::function<boost::asio::awaitable<bool>(std::string user_id)> has_subscription;
};

struct SessionTraits {
  std::string home_campus;  // empty when no vote is usable
  bool feed_on_file = false;
  bool push_subscribed = false;
  bool signed_in = false;  // false only in the empty traits of a page without a session

  // The three lookups run side by side, so a page waits for the slowest of
  // them and not for their sum. `ical_url` is the session's calendar address.
  static boost::asio::awaitable<SessionTraits> of(cache::Cache cache, std::string user_id, std::string ical_url,
                                                  TraitSources sources);
};

// The campus with the most votes; on a tie the later pair wins. Counts are
// signed decimal integers; pairs with another value take no part.
std::optional<std::string> most_voted(std::vector<std::pair<std::string, std::string>> votes);

// The most voted campus of "campusvotes:" + user id.
boost::asio::awaitable<std::optional<std::string>> home_campus(cache::Cache cache, std::string user_id);

// True for a session with a calendar address, without reading anything;
// otherwise whether a non-empty remembered feed is stored.
boost::asio::awaitable<bool> feed_on_file(std::string user_id, std::string ical_url, TraitSources sources);

}  // namespace velk::context::telemetry
