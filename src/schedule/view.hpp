// One student's view of a week that may be cached for a whole group: the
// student's personal feed says which of the group's events are theirs and
// gives their exact times and rooms. Also the set of events the student was
// shown, which decides who may see an event's learners.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "src/schedule/handles.hpp"
#include "src/modules/ical_events.hpp"

namespace velk::schedule {

using velk_core::models::AgendaEvent;
using modules::ical::FeedMap;

using modules::ical::kFeedMapPrefix;
inline constexpr std::string_view kOwnedEventsPrefix = "evown:";
inline constexpr std::uint64_t kOwnedEventsTtlSeconds = 604'800;

// The personal feed map, cached under "ical:" + user id for the
// configuration's event lifetime. The session's calendar address comes
// first, then the one the student saved. A feed that cannot be read gives
// an empty map and stores nothing, so the next call tries again; its
// warning is `failure_message` followed by the error.
inline constexpr std::string_view kFeedFailureMessage = "Failed to fetch iCal: ";
boost::asio::awaitable<FeedMap> user_ical_events(Handles handles, std::string user_id, std::string calendar_address,
                                                 std::string failure_message = std::string(kFeedFailureMessage));
// The same map, shared: a cached one is the value the cache keeps decoded
// for as long as its text stays (cache::Cache::get_shared). Never null.
// Every argument must outlive the awaiting: a cached map copies none.
boost::asio::awaitable<std::shared_ptr<const FeedMap>> user_ical_feed(
    const Handles& handles, const std::string& user_id, const std::string& calendar_address,
    std::string_view failure_message = kFeedFailureMessage);

// Events the feed knows take the feed's start, end, day and (non-empty) room,
// each field only when the feed's value can be read.
void merge_ical_times(std::vector<AgendaEvent>& events, const FeedMap& feed);

struct View {
  std::vector<AgendaEvent> events;
  // The ids to record as the student's own.
  std::vector<std::string> owned_ids;
};

// Learners always emptied. Personal: the feed's events only, with the
// feed's times, and every id of the feed owned (of every week). Otherwise
// the whole list, every id owned.
View view_for_user(std::vector<AgendaEvent> events, const FeedMap& feed, bool personal);

// Learners emptied, feed times merged, and with a non-empty feed only its
// events kept.
std::vector<AgendaEvent> personalize_events(std::vector<AgendaEvent> events, const FeedMap& feed);

// Adds the ids to "evown:" + user id and renews its lifetime; nothing for
// no id.
boost::asio::awaitable<void> record_user_events(cache::Cache cache, std::string user_id, std::vector<std::string> ids);
// The same with ids that stay with their owner (a kept answer's).
boost::asio::awaitable<void> record_user_events(cache::Cache cache, std::string user_id,
                                                std::shared_ptr<const std::vector<std::string>> ids);

// "events:year:" + group when shared, else "events:user:year:" + group + ":" + user.
std::string year_cache_key(std::string_view group_id, std::string_view user_id, bool shared);

}  // namespace velk::schedule
