// The public calendar feed's reading: four weeks of a student's timetable
// for the calendar application that subscribed to the private address.
// There is no cookie: the token names the snapshot of the student's intranet
// session from which the weeks are read, from the caches first and from the
// intranet otherwise, through the week loader's keeping of a fresh week
// (details, one record per event, the week cache), so the feed shows what
// the planning shows. A window that cannot be read whole is refused rather
// than served with holes, which the subscriber's calendar would take for
// cancelled lessons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/week.hpp"

namespace velk::schedule {

inline constexpr std::uint64_t kFeedDeadTtlSeconds = 21'600;
inline constexpr std::size_t kFeedWeeks = 4;

// The Mondays ("%Y%m%d") of the four weeks that start with the week of
// `today` ("%Y%m%d"); none when `today` is not a date.
std::optional<std::vector<std::string>> feed_window(std::string_view today);

// Events without teachers take those of the same id in the year entry (read
// here unless the caller read it already), then those of their stored
// detail.
boost::asio::awaitable<void> fill_teachers_from_cache(
    cache::Cache cache, std::string year_key, std::vector<velk_core::models::AgendaEvent>& events,
    std::optional<std::vector<velk_core::models::AgendaEvent>> year_read_before = std::nullopt);

// Why a feed gives no calendar.
enum class PublicFeedError {
  UnknownToken,  // no snapshot under the token (never made, expired or revoked)
  BadSnapshot,   // a snapshot without readable credentials
  Incomplete,    // some week of the window could be read from nowhere
};

// The window's events of the token's student, personalized and with the
// teachers the caches know. A call that finds the snapshot keeps the token
// and the student's address alive, whether it serves or not; an intranet
// session lost beyond revival marks the token dead for six hours, during
// which only the caches are read. The intranet is read within
// `services.feed_budget`: a week whose read would start later counts as not
// read, and details that have not come by then leave their week unstored
// (its records then timed by the page's labels).
boost::asio::awaitable<velk_core::Result<std::vector<velk_core::models::AgendaEvent>, PublicFeedError>>
read_public_feed(Handles handles, WeekServices services, std::string token);

}  // namespace velk::schedule
