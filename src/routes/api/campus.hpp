// Which campus a room is on, from the two-letter prefix of its code.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace velk::routes::api {

struct CampusRow {
  std::string_view key;  // lower-case campus identifier
  std::array<std::string_view, 3> prefixes;  // two capitals each; "" pads
};

// One campus with one prefix, one with two, one with three.
inline constexpr std::array<CampusRow, 3> kCampusTable = {{
    {"kerros", {"KE", "", ""}},
    {"brenvor", {"BV", "BR", ""}},
    {"lanmor", {"LM", "LA", "LN"}},
}};

// The part before the first "-" or space, upper-cased, looked up among the
// prefixes; none when it is not exactly one of them.
std::optional<std::string> campus_from_room_code(std::string_view room);

}  // namespace velk::routes::api
