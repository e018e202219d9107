// GET /api/rooms/free (the known rooms free at one minute of one day,
// answered from cached occupancy lists, the missing ones computed in the
// background) and GET /api/rooms/schedule (one room's events of one day).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/context/app_state.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/session/session.hpp"
#include "src/modules/rooms.hpp"
#include "src/web/message.hpp"

// An occupancy pair is stored as the two-element array [start, end].
template <>
struct velk_core::json::Codec<velk::modules::rooms::BusyInterval> {
  static void write(std::string& out, const velk::modules::rooms::BusyInterval& v);
  static Value to_value(const velk::modules::rooms::BusyInterval& v);
  static bool read(const Value& j, velk::modules::rooms::BusyInterval& out, Error& e);
};

namespace velk::routes::rooms {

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

struct RoomsFreeQuery {
  std::string date;
  std::string time;

  static constexpr std::string_view json_name = "RoomsFreeQuery";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("date", &RoomsFreeQuery::date), field("time", &RoomsFreeQuery::time)};
  }
};

struct RoomScheduleQuery {
  std::string id;
  std::string date;

  static constexpr std::string_view json_name = "RoomScheduleQuery";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("id", &RoomScheduleQuery::id), field("date", &RoomScheduleQuery::date)};
  }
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

// What the room routes take beyond the state: the agenda reads and the
// bridge hand-over used to revive a lost bridge.
struct RoomServices {
  modules::rooms::AgendaReads reads;
  velk::auth::bridge::BridgeSetup bridge_setup;

  static RoomServices of(const context::AppState& state);
};

// The agenda client's week page and checked detail on the intranet at
// `pass_base`.
modules::rooms::AgendaReads agenda_reads(std::string pass_base);

// A room number: ASCII digits, at least one.
bool valid_room_id(std::string_view id);
// "HHMM…": the minute of the day from the first four bytes (each pair read
// as an unsigned number, so "+9" is 9), anything after them ignored; none
// unless hours < 24 and minutes < 60.
std::optional<std::uint32_t> minute_of_day(std::string_view time);
// True when some pair has start <= minute < end.
bool busy_at(const std::vector<modules::rooms::BusyInterval>& busy, std::uint32_t minute);

std::string room_busy_key(std::string_view room, std::string_view date);
std::string room_schedule_key(std::string_view room, std::string_view date);

// Computes and stores the room's occupancy list of `date` on a detached
// task; a lost intranet session drops the server session `session_id`.
void spawn_room_busy_compute(context::AppState state, RoomServices services, velk::session::UserSession session,
                             std::string session_id, std::string room, std::string date);

boost::asio::awaitable<web::Response> api_rooms_free(context::AppState state, RoomServices services, web::Request request);
boost::asio::awaitable<web::Response> api_room_schedule(context::AppState state, RoomServices services, web::Request request);


}  // namespace velk::routes::rooms
