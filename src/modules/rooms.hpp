// Room occupancy read from the intranet's classic-ASP agenda: the agenda page
// of the calendar "RES" + room id shows a room's timetable the way a
// student's calendar shows theirs. Read through the student's own intranet
// session for the rooms API, which caches what comes back; nothing here
// writes the cache.
//
// And what the system knows of rooms: the registry that timetable reads fill
// ("rooms:registry", room number → code) and the positions administrators
// place on the campus map ("rooms:map", room number → {"lat","lon"}).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/models.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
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
using Outcome = velk_core::Result<T, context::models::ApiError>;

// The two agenda reads this module is made of (the agenda client's week page
// and checked event detail), with the agenda client's own arguments: the
// client, the intranet cookies, then the token, day and calendar, or the
// event id, day and calendar.
struct AgendaReads {
  std::function<boost::asio::awaitable<Outcome<std::string>>(http::Client, session::AuthSession, std::string token,
                                                             std::optional<std::string> day,
                                                             std::optional<std::string> calendar)>
      agenda_html;
  std::function<boost::asio::awaitable<Outcome<std::pair<EventDetail, bool>>>(
      http::Client, session::AuthSession, std::string event_id, std::string day, std::string calendar)>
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
                                                                           session::AuthSession auth, std::string token,
                                                                           std::string room_id, std::string day);

// The busy intervals of the room on `day`, from each event's detail (four
// reads at a time), in event order. Any failed read fails the call with the
// first failure in event order, once every read has ended.
boost::asio::awaitable<Outcome<std::vector<BusyInterval>>> room_busy_intervals(AgendaReads reads, http::Client client,
                                                                              session::AuthSession auth,
                                                                              std::string room_id, std::string day,
                                                                              std::vector<AgendaEvent> events);

// --- the registry and the map ------------------------------------------------

inline constexpr std::string_view kRoomRegistryKey = "rooms:registry";
inline constexpr std::string_view kRoomMapKey = "rooms:map";

struct PlacedRoom {
  std::string code;
  std::string id;
  double lat = 0;
  double lon = 0;
};

// The body of POST /api/admin/rooms/map.
struct RoomMapBody {
  std::string id;
  std::optional<double> lat;
  std::optional<double> lon;

  static constexpr std::string_view json_name = "RoomMapBody";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("id", &RoomMapBody::id), field("lat", &RoomMapBody::lat), field("lon", &RoomMapBody::lon)};
  }
};

// A stored position, when it is an object whose "lat" and "lon" are numbers.
std::optional<std::pair<double, double>> read_position(std::string_view text);
// The stored text of a position: {"lat":…,"lon":…}, shortest round-trip numbers.
std::string position_text(double lat, double lon);

// Every placed room, in the order the map hash gives them, with the
// registry's code (or the room number when it has none); unreadable
// positions are left out.
boost::asio::awaitable<std::vector<PlacedRoom>> placed_rooms(cache::Cache cache);
// Their JSON array: objects with code, id, lat, lon.
std::string placed_rooms_json(const std::vector<PlacedRoom>& rooms);

}  // namespace velk::modules::rooms
