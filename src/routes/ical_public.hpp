// The public calendar feed: GET "/ical/{token}" serves four weeks of a
// student's timetable to the calendar application that subscribed to the
// private address. There is no cookie: the token names the snapshot of the
// student's intranet session from which the weeks are read, from the caches
// first and from the intranet otherwise. A window that cannot be read whole
// is refused (503) rather than served with holes, which the subscriber's
// calendar would take for cancelled lessons.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models.hpp"
#include "src/schedule/week.hpp"
#include "src/web/message.hpp"

namespace velk {
struct AppState;
}

namespace velk::routes::api {

inline constexpr std::string_view kFeedDeadPrefix = "ical:dead:";
inline constexpr std::uint64_t kFeedDeadTtlSeconds = 21'600;
inline constexpr std::size_t kFeedWeeks = 4;
inline constexpr int kFeedRetryAfterSeconds = 900;

// The path parameter without its trailing ".ics" texts, however many.
std::string feed_token_of(std::string_view param);

// The Mondays ("%Y%m%d") of the four weeks that start with the week of
// `today` ("%Y%m%d"); none when `today` is not a date.
std::optional<std::vector<std::string>> feed_window(std::string_view today);

// Events without teachers take those of the same id in the year entry (read
// here unless the caller read it already), then those of their stored
// detail.
boost::asio::awaitable<void> fill_teachers_from_cache(
    cache::Cache cache, std::string year_key, std::vector<velk_core::models::AgendaEvent>& events,
    std::optional<std::vector<velk_core::models::AgendaEvent>> year_read_before = std::nullopt);

// GET "/ical/{token}" with the raw path parameter.
boost::asio::awaitable<web::Response> api_ical_feed(AppState state, WeekServices services, std::string param);

web::Handler bind_ical_public_feed(const AppState& state);

}  // namespace velk::routes::api
