// Room occupancy read from the intranet's classic-ASP agenda: the agenda page
// of the calendar "RES" + room id shows a room's timetable the way a
// student's calendar shows theirs, read through the student's own intranet
// session. The rooms service below keeps what comes back in the cache.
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
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/models.hpp"
#include "core/result.hpp"
#include "core/rooms.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/cache/cache.hpp"
#include "src/context/app_state.hpp"
#include "src/context/models.hpp"
#include "src/http/client.hpp"
#include "src/session/pass_session.hpp"
#include "src/session/session.hpp"

namespace velk::modules::rooms {

using velk_core::models::AgendaEvent;
using velk_core::models::EventDetail;

// Detail requests of one call running at the same time.
inline constexpr std::size_t kDetailsAtOnce = 4;

using velk_core::rooms::BusyInterval;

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

// Written {"code","id","lat","lon"}; numbers keep a fractional part when
// integral (48 is 48.0).
struct PlacedRoom {
  std::string code;
  std::string id;
  double lat = 0;
  double lon = 0;

  static constexpr std::string_view json_name = "PlacedRoom";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("code", &PlacedRoom::code), field("id", &PlacedRoom::id), field("lat", &PlacedRoom::lat),
                      field("lon", &PlacedRoom::lon)};
  }
};

// A room of the registry, written {"code","id"}.
struct ListedRoom {
  std::string code;
  std::string id;

  static constexpr std::string_view json_name = "ListedRoom";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("code", &ListedRoom::code), field("id", &ListedRoom::id)};
  }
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

// Every room of the registry, by code (rooms of one code in the hash's order).
boost::asio::awaitable<std::vector<ListedRoom>> listed_rooms(cache::Cache cache);

enum class Placing { Placed, Removed, OutOfBounds };
// An administrator's change of the map: no position takes the room off the
// map; both, within ±90 and ±180, place it; anything else changes nothing.
boost::asio::awaitable<Placing> place_room(cache::Cache cache, RoomMapBody body);

// --- the rooms service ---------------------------------------------------------
//
// Free rooms are answered from each room's occupancy list of the day, kept in
// the cache for half a day; a missing list is computed in the background with
// the student's intranet session, one computation per room and day across
// every server sharing the store (a cache lock), and at most
// `kRoomComputesAtOnce` in the whole process. A room's schedule of one day is
// read through the bridge retry and kept for a quarter of an hour.

inline constexpr std::string_view kRoomBusyPrefix = "roombusy2:";
inline constexpr std::string_view kRoomBusyLockPrefix = "roombusycalc:";
inline constexpr std::string_view kRoomSchedulePrefix = "roomsched:";
inline constexpr std::uint64_t kRoomBusyTtlSeconds = 43'200;
inline constexpr std::uint64_t kRoomBusyLockSeconds = 120;
inline constexpr std::uint64_t kRoomScheduleTtlSeconds = 900;
// Occupancy computations running at once in the whole process: one request
// over a large registry would otherwise read every room's agenda at the same
// moment with one student's intranet session.
inline constexpr int kRoomComputesAtOnce = 6;

std::string room_busy_key(std::string_view room, std::string_view date);     // "roombusy2:{room}:{date}"
std::string room_busy_lock_key(std::string_view room, std::string_view date);  // "roombusycalc:{room}:{date}"
std::string room_schedule_key(std::string_view room, std::string_view date);  // "roomsched:{room}:{date}"

// Holds one of the process's computation places while alive. `take` waits
// for a free one and resumes as soon as another computation gives its place
// back.
class ComputePlace {
 public:
  static boost::asio::awaitable<ComputePlace> take();
  ComputePlace(ComputePlace&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ComputePlace& operator=(ComputePlace&&) = delete;
  ~ComputePlace();

 private:
  ComputePlace() = default;
  bool held_ = true;
};

struct FreeRoom {
  std::string code;
  std::string id;
  bool placed = false;

  static constexpr std::string_view json_name = "FreeRoom";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("code", &FreeRoom::code), field("id", &FreeRoom::id), field("placed", &FreeRoom::placed)};
  }
};

// Keys in name order, as the portal's scripts read them.
struct FreeRoomsAnswer {
  std::string date;
  std::vector<FreeRoom> free;
  std::uint64_t pending = 0;
  std::string time;
  std::uint64_t total = 0;

  static constexpr std::string_view json_name = "FreeRoomsAnswer";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("date", &FreeRoomsAnswer::date), field("free", &FreeRoomsAnswer::free),
                      field("pending", &FreeRoomsAnswer::pending), field("time", &FreeRoomsAnswer::time),
                      field("total", &FreeRoomsAnswer::total)};
  }
};

// The agenda client's week page and checked detail on the intranet at
// `pass_base`.
AgendaReads agenda_reads(std::string pass_base);

// Built once at start; a copy shares every handle.
struct RoomService {
  cache::Cache cache;
  // The shared client the agenda pages are read through.
  http::Client http;
  // A lost intranet session drops the server session it came with.
  session::SessionStore sessions;
  // The loop the background computations run on; none, no computation.
  boost::asio::io_context* io = nullptr;
  AgendaReads reads;
  // The hand-over that brings a lost bridge back.
  auth::bridge::BridgeSetup bridge_setup;

  // The revival of a lost bridge with this service's sessions and cache.
  auth::bridge::Reviver reviver() const;

  static RoomService of(const context::AppState& state);

  // The registry's rooms free at `minute` of `date` ("%Y%m%d"), by code, the
  // answer echoing `date` and `time`. A room without a stored list counts
  // as pending and gets it computed in the background with `session`; a lost
  // intranet session there drops the server session `session_id`.
  boost::asio::awaitable<FreeRoomsAnswer> free_rooms(session::UserSession session, std::string session_id,
                                                     std::string date, std::string time, std::uint32_t minute) const;

  // The read of a room's events of `date`, for the bridge retry: the stored
  // ones, or the room's week read afresh, kept to that day, without the
  // students' names (the answer travels to other installations) and stored.
  auth::bridge::BridgeCall<std::vector<AgendaEvent>> day_schedule(std::string room, std::string date) const;

  // Computes and stores the room's occupancy list of `date` on a detached
  // task of its own strand; nothing without an event loop.
  void spawn_busy_compute(session::UserSession session, std::string session_id, std::string room,
                          std::string date) const;
};

}  // namespace velk::modules::rooms
