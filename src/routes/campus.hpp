// The school's three campuses as told by room codes, and GET
// /api/user/campus: the campus the student's timetable weeks voted for most.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/campus.hpp"
#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::api {

// The campus key of a room code: its part before the first hyphen or space,
// upper-cased, when it is one of the prefixes of the table's rows.
std::optional<std::string> campus_from_room_code(const velk_core::campus::Table& campuses, std::string_view code);

// The map's column of the table, as the map page's script reads it:
// [{"key","label","lat","lon"}, ...] in table order.
std::string campus_map_json(const velk_core::campus::Table& campuses);

// 401 without a session; otherwise {"campus": key or null}.
boost::asio::awaitable<web::Response> api_user_campus(AppState state, web::Request request);

web::Handler bind_user_campus(const AppState& state);

}  // namespace velk::routes::api
