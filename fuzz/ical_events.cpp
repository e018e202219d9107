// The personal calendar feed read as the intranet's events: any text gives
// events keyed by the id their "VAZU-" UID carries, the same whether its
// folded lines are joined before or not, and a feed whose joined lines are
// valid UTF-8 (the only kind the download hands over) gives a map that is
// stored as JSON and read back unchanged.
#include "core/ical_reader.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"
#include "src/modules/ical_events.hpp"

namespace ical = velk::modules::ical;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  const ical::FeedMap events = ical::parse_ical(text);
  for (const auto& [id, event] : events) {
    VELK_FUZZ_CHECK(id == event.event_id);
    VELK_FUZZ_CHECK(event.uid == std::string(ical::kEventUidPrefix) + id);
    VELK_FUZZ_CHECK(event.location != "-");
  }
  const std::string unfolded = velk_core::ical::unfold_lines(text);
  VELK_FUZZ_CHECK(ical::parse_ical(unfolded) == events);
  if (!velk_core::unicode::is_valid_utf8(unfolded)) return 0;
  const auto again = velk_core::json::from_string<ical::FeedMap>(velk_core::json::to_string(events));
  VELK_FUZZ_CHECK(again.ok());
  VELK_FUZZ_CHECK(*again == events);
  return 0;
}
