// The iCalendar reader of association and personal feeds: any text gives
// events with a summary and a start, whose dates and times read or not.
#include "core/ical_reader.hpp"
#include "fuzz/check.hpp"

namespace ical = velk_core::ical;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto events = ical::parse_generic_ical(velk::fuzz::text_of(data, size));
  for (const auto& event : events) {
    VELK_FUZZ_CHECK(!event.summary.empty() && !event.dtstart.empty());
    (void)ical::ical_date(event.dtstart);
    (void)ical::ical_time_to_hms(event.dtstart);
    (void)ical::ical_date(event.dtend);
    (void)ical::ical_time_to_hms(event.dtend);
  }
  return 0;
}
