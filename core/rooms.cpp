/*
 * Turns the text of a query into a minute of the day and tests it against half-open intervals.
 */
#include "core/rooms.hpp"

#include <algorithm>

#include "core/numbers.hpp"

namespace velk_core::rooms {

std::optional<std::uint32_t> minute_of_day(std::string_view time) {
  if (time.size() < 4) return std::nullopt;
  const auto hours = numbers::parse_u32(time.substr(0, 2));
  const auto minutes = numbers::parse_u32(time.substr(2, 2));
  if (!hours || !minutes || *hours >= 24 || *minutes >= 60) return std::nullopt;
  // "0930" gives 9 * 60 + 30 = 570, so the result stays within 0..1439.
  return *hours * 60 + *minutes;
}

bool busy_at(const std::vector<BusyInterval>& busy, std::uint32_t minute) {
  // The end is exclusive: [480, 570) is busy at 480 and free at 570.
  return std::any_of(busy.begin(), busy.end(),
                     [minute](const BusyInterval& b) { return b.first <= minute && minute < b.second; });
}

}  // namespace velk_core::rooms
