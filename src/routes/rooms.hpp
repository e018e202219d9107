// GET /api/rooms/free (the known rooms free at one minute of one day,
// answered from cached occupancy lists, the missing ones computed in the
// background) and GET /api/rooms/schedule (one room's events of one day).
// The rooms service does the work.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/rooms.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::rooms {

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

// Gate: query then session (400 for an unreadable query, then 401). Then
// 400 "date=YYYYMMDD requis", 400 "time=HHMM requis"; then the answer's JSON.
boost::asio::awaitable<web::Response> api_rooms_free(const modules::rooms::RoomService& rooms,
                                                     gates::Query<RoomsFreeQuery> query, gates::SignedIn who,
                                                     web::Request request);
// Gate: query then session. 400 "id (NumRes) invalide", then
// "date=YYYYMMDD requis"; the day's events, or the answer of a failed
// intranet read.
boost::asio::awaitable<web::Response> api_room_schedule(const context::Mode& mode,
                                                        const modules::rooms::RoomService& rooms,
                                                        gates::Query<RoomScheduleQuery> query, gates::SignedIn who,
                                                        web::Request request);

}  // namespace velk::routes::rooms
