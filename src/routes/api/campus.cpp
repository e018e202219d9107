/*
 * Maps a room code to its campus key by a linear search through the prefix table.
 */
#include "src/routes/api/campus.hpp"

#include "core/unicode.hpp"

namespace velk::routes::api {

std::optional<std::string> campus_from_room_code(std::string_view room) {
  // "br-12" gives "BR" and so "brenvor"; without a separator the whole code is kept, so "LM"
  // matches but "LM12" gives none.
  const std::string head = velk_core::unicode::to_upper(room.substr(0, room.find_first_of("- ")));
  if (head.size() != 2) return std::nullopt;
  for (const auto& row : kCampusTable) {
    for (std::string_view prefix : row.prefixes) {
      if (!prefix.empty() && prefix == head) return std::string(row.key);
    }
  }
  return std::nullopt;
}

}  // namespace velk::routes::api
