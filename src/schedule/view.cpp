/*
 * Obtains a student's feed map and fits a list of events to it. The map comes from the cache or
 * from a fetch that then fills the cache; its times are merged into the events, and the events it
 * does not know are dropped. An empty map stands both for no feed and for one that could not be
 * read, and then nothing is filtered. The ids a view reports as owned are meant for
 * record_user_events, which adds them to the student's set.
 */
#include "src/schedule/view.hpp"

#include <optional>

#include "core/ical.hpp"
#include "src/support/log.hpp"
#include "src/modules/ical_feed.hpp"

namespace velk::schedule {

namespace {

constexpr std::string_view kViewLog = "velk::schedule::view";

void clear_learners(std::vector<AgendaEvent>& events) {
  for (auto& e : events) e.learners.clear();
}

// With an empty feed this would drop the whole list, so both callers test for that first.
void keep_feed_events(std::vector<AgendaEvent>& events, const FeedMap& feed) {
  std::erase_if(events, [&](const AgendaEvent& e) { return !feed.contains(e.id); });
}

}  // namespace

// Takes its arguments by value because user_ical_feed keeps references to them while it waits;
// this frame holds them until then.
boost::asio::awaitable<FeedMap> user_ical_events(Handles handles, std::string user_id, std::string calendar_address,
                                                 std::string failure_message) {
  auto reading = user_ical_feed(handles, user_id, calendar_address, failure_message);
  std::shared_ptr<const FeedMap> feed = co_await std::move(reading);
  co_return *feed;
}

boost::asio::awaitable<std::shared_ptr<const FeedMap>> user_ical_feed(const Handles& handles, const std::string& user_id,
                                                                      const std::string& calendar_address,
                                                                      std::string_view failure_message) {
  // One empty map for all calls without a feed, so the result is not null. Its address stays the
  // same too, which lets WeekAnswers::find, comparing pointers, match a repeated call.
  static const auto kNoFeed = std::make_shared<const FeedMap>();
  const std::string key = std::string(kFeedMapPrefix) + user_id;
  auto cached_read = handles.cache.get_shared<FeedMap>(key);
  if (auto cached = co_await std::move(cached_read)) co_return cached;

  std::string address = calendar_address;
  if (address.empty()) {
    auto remembered_read = modules::ical::remembered_feed(handles.cache, user_id);
    address = (co_await std::move(remembered_read)).value_or("");
  }
  if (address.empty()) co_return kNoFeed;

  auto fetch = modules::ical::fetch_ical(handles.ical_client, std::move(address));
  auto feed = co_await std::move(fetch);
  if (!feed) {
    velk::support::log::warn(kViewLog, std::string(failure_message) + modules::ical::feed_error_text(feed.error()), {{"user", user_id}});
    co_return kNoFeed;
  }
  // Stored from the map before the return below moves it out.
  auto store = handles.cache.set(key, *feed, handles.config->event_cache_ttl);
  co_await std::move(store);
  co_return std::make_shared<const FeedMap>(std::move(*feed));
}

void merge_ical_times(std::vector<AgendaEvent>& events, const FeedMap& feed) {
  if (feed.empty()) return;
  for (auto& event : events) {
    const auto found = feed.find(event.id);
    if (found == feed.end()) continue;
    const auto& f = found->second;
    // Each field stands alone: a feed entry with a readable start and an unreadable end changes
    // the start and the day and leaves the event's end.
    if (auto start = velk_core::ical::ical_time_to_hms(f.dtstart)) event.start = std::move(*start);
    if (auto end = velk_core::ical::ical_time_to_hms(f.dtend)) event.end = std::move(*end);
    if (auto day = velk_core::ical::ical_date(f.dtstart)) event.date = std::move(*day);
    if (!f.location.empty()) event.location = f.location;
  }
}

// Asking for a personal view with an empty feed keeps the whole list but owns no id.
View view_for_user(std::vector<AgendaEvent> events, const FeedMap& feed, bool personal) {
  View view;
  clear_learners(events);
  if (personal) {
    view.owned_ids.reserve(feed.size());
    for (const auto& [id, _] : feed) view.owned_ids.push_back(id);
    merge_ical_times(events, feed);
    // Filtering goes by event id, so it does not matter that the merge may just have moved an
    // event to another day.
    if (!feed.empty()) keep_feed_events(events, feed);
  } else {
    view.owned_ids.reserve(events.size());
    for (const auto& e : events) view.owned_ids.push_back(e.id);
  }
  view.events = std::move(events);
  return view;
}

std::vector<AgendaEvent> personalize_events(std::vector<AgendaEvent> events, const FeedMap& feed) {
  clear_learners(events);
  merge_ical_times(events, feed);
  if (!feed.empty()) keep_feed_events(events, feed);
  return events;
}

// Arguments are held by value, so the task may outlive the caller's own copies.
boost::asio::awaitable<void> record_user_events(cache::Cache cache, std::string user_id, std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto add = cache.set_add_many(std::string(kOwnedEventsPrefix) + user_id, std::move(ids), kOwnedEventsTtlSeconds);
  co_await std::move(add);
}

boost::asio::awaitable<void> record_user_events(cache::Cache cache, std::string user_id,
                                                std::shared_ptr<const std::vector<std::string>> ids) {
  // The cache's own task, with no frame of this one around it (an empty
  // list adds nothing there either).
  std::string key(kOwnedEventsPrefix);
  key += user_id;
  return cache.set_add_shared(std::move(key), std::move(ids), kOwnedEventsTtlSeconds);
}

std::string year_cache_key(std::string_view group_id, std::string_view user_id, bool shared) {
  if (shared) return "events:year:" + std::string(group_id);
  return "events:user:year:" + std::string(group_id) + ":" + std::string(user_id);
}

}  // namespace velk::schedule
