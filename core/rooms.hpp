// The pure rules of room occupancy: a room's busy intervals of one day,
// the minute of a free-rooms query, and whether a room is busy then.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "core/json_array.hpp"

namespace velk_core::rooms {

// Minutes after midnight, start before end; stored as the pair [start, end].
using BusyInterval = std::pair<std::uint32_t, std::uint32_t>;

// A room number: ASCII digits, at least one.
constexpr bool valid_room_id(std::string_view id) { return ascii::is_digits(id); }

// "HHMM…": the minute of the day from the first four bytes (each pair read
// as an unsigned number, so "+9" is 9), anything after them ignored; none
// unless hours < 24 and minutes < 60.
std::optional<std::uint32_t> minute_of_day(std::string_view time);

// True when some pair has start <= minute < end.
bool busy_at(const std::vector<BusyInterval>& busy, std::uint32_t minute);

}  // namespace velk_core::rooms
