// The rooms module's stored records: a room's busy list for a day (pairs of
// minutes) reads back to the list the cache writer stores, and answers "busy
// at this minute" as its pairs say; a room's position reads as two numbers
// or none, and a position the module writes reads back to the same numbers.
#include <cmath>
#include <vector>

#include "core/json.hpp"
#include "core/rooms.hpp"
#include "fuzz/check.hpp"
#include "src/modules/rooms.hpp"

namespace json = velk_core::json;
namespace rooms = velk::modules::rooms;
using Busy = std::vector<velk_core::rooms::BusyInterval>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  if (const auto busy = json::from_string<Busy>(text)) {
    const auto again = json::from_string<Busy>(json::to_string(*busy));
    VELK_FUZZ_CHECK(again && *again == *busy);
    for (std::uint32_t minute : {0u, 480u, 725u, 1439u}) {
      bool inside = false;
      for (const auto& [start, end] : *busy) inside = inside || (start <= minute && minute < end);
      VELK_FUZZ_CHECK(velk_core::rooms::busy_at(*busy, minute) == inside);
    }
  }
  if (const auto position = rooms::read_position(text)) {
    const auto [lat, lon] = *position;
    if (std::isfinite(lat) && std::isfinite(lon)) {
      const auto again = rooms::read_position(rooms::position_text(lat, lon));
      VELK_FUZZ_CHECK(again && again->first == lat && again->second == lon);
    }
  }
  return 0;
}
