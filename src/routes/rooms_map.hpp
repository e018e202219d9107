// What the system knows of rooms: the registry that timetable reads fill
// ("rooms:registry", room number → code) and the positions administrators
// place on the campus map ("rooms:map", room number → {"lat","lon"}).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::api {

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

boost::asio::awaitable<web::Response> api_rooms_list(AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_rooms_map(AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_admin_rooms_map(AppState state, web::Request request);

web::Handler bind_rooms_list(const AppState& state);
web::Handler bind_rooms_map(const AppState& state);
web::Handler bind_admin_rooms_map(const AppState& state);

}  // namespace velk::routes::api
