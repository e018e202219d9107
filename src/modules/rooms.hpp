// Room occupancy read from the intranet's classic-ASP agenda: the agenda page
// of the calendar "RES" + room id shows a room's timetable the way a
// student's calendar shows theirs. Read through the student's own intranet
// session for the rooms API, which caches what comes back; nothing here
// writes the cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "core/result.hpp"
#include "src/session/pass_session.hpp"
#include "src/http/client.hpp"
#include "src/context/models.hpp"

namespace velk::modules::rooms {

using velk_core::models::AgendaEvent;
using velk_core::models::EventDetail;

// Detail requests of one call running at the same time.
inline constexpr std::size_t kDetailsAtOnce = 4;

// Minutes after midnight, start before end; written [start, end].
using BusyInterval = std::pair<std::uint32_t, std::uint32_t>;

template <class T>
using Outcome = velk_core::Result<T, models::ApiError>;

// The two agenda reads this module is made of (the agenda client's week page
// and checked event detail), with the agenda client's own arguments: the
// client, the intranet cookies, then the token, day and calendar, or the
// event id, day and calendar.
struct AgendaReads {
  std::function<boost::asio::awaitable<Outcome<std::string>>(http::Client, auth::AuthSession, std::string token,
                                                             std::optional<std::string> day,
                                                             std::optional<std::string> calendar)>
      agenda_html;
  std::function<boost::asio::awaitable<Outcome<std::pair<EventDetail, bool>>>(
      http::Client, auth::AuthSession, std::string event_id, std::string day, std::string calendar)>
      event_detail;
};

// "RES" + room id.
std::string room_calendar(std::string_view room_id);

// "HH:MM" (any separator, anything after it ignored) as minutes; none for a
// text under five bytes or a pair that is not a number.
std::optional<std::uint32_t> minutes_of(std::string_view time);

// The events of the day's events list that get a detail read: dated that day,
// with an id, the first of each id; order kept.
std::vector<AgendaEvent> events_to_read(const std::vector<AgendaEvent>& events, std::string_view day);

// The room's agenda page for the week of `day`, parsed.
boost::asio::awaitable<Outcome<std::vector<AgendaEvent>>> fetch_room_events(AgendaReads reads, http::Client client,
                                                                           auth::AuthSession auth, std::string token,
                                                                           std::string room_id, std::string day);

// The busy intervals of the room on `day`, from each event's detail (four
// reads at a time), in event order. Any failed read fails the call with the
// first failure in event order, once every read has ended.
boost::asio::awaitable<Outcome<std::vector<BusyInterval>>> room_busy_intervals(AgendaReads reads, http::Client client,
                                                                              auth::AuthSession auth,
                                                                              std::string room_id, std::string day,
                                                                              std::vector<AgendaEvent> events);

}  // namespace velk::modules::rooms
