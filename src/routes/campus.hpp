// The school's three campuses as told by room codes, and GET
// /api/user/campus: the campus the student's timetable weeks voted for most.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/app/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::api {

// A campus key and the two-letter prefixes of its room codes. The keys are
// those of the campus map page.
struct CampusRow {
  std::string_view key;
  std::array<std::string_view, 3> prefixes;  // unused places are empty
};

inline constexpr std::array<CampusRow, 3> kCampusTable{{
    {"nord", {"KE", "", ""}},
    {"centre", {"BV", "BR", ""}},
    {"sud", {"LM", "LA", "LN"}},
}};

// The campus of a room code: its part before the first hyphen or space,
// upper-cased, when it is one of the table's prefixes.
std::optional<std::string> campus_from_room_code(std::string_view code);

// 401 without a session; otherwise {"campus": key or null}.
boost::asio::awaitable<web::Response> api_user_campus(AppState state, web::Request request);

web::Handler bind_user_campus(const AppState& state);

}  // namespace velk::routes::api
