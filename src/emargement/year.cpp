/*
 * Reads the personal feed first, because whether it is empty picks the cache key, then looks the
 * year up under that key and applies the feed to the events found.
 */
#include "src/emargement/year.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/agenda.hpp"
#include "src/schedule/view.hpp"

namespace velk::emargement {

using velk_core::models::AgendaEvent;

boost::asio::awaitable<std::vector<AgendaEvent>> year_events(YearServices year, ::velk::session::UserSession session) {
  auto feed_read = year.feed(session.user_id, session.ical_url);
  const modules::ical::FeedMap feed = co_await std::move(feed_read);
  const std::string key = schedule::year_cache_key(session.group_id, session.user_id, !feed.empty());
  auto reading = year.cache.get<std::vector<AgendaEvent>>(key);
  std::optional<std::vector<AgendaEvent>> cached = co_await std::move(reading);
  // A cache miss takes the same path as a hit, starting from an empty list.
  std::vector<AgendaEvent> events = schedule::personalize_events(cached ? std::move(*cached) : std::vector<AgendaEvent>{}, feed);
  co_return velk_core::agenda::without_foreign_resits(std::move(events));
}

}  // namespace velk::emargement
