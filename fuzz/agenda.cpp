// The intranet's week page: any body gives a list of events (possibly none),
// each one writable as the planning's JSON.
#include "core/agenda.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace agenda = velk_core::agenda;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto events = agenda::parse_agenda_events(velk::fuzz::text_of(data, size));
  const auto kept = agenda::without_foreign_resits(events);
  VELK_FUZZ_CHECK(kept.size() <= events.size());
  for (const auto& event : events) (void)agenda::named_teachers(event.teachers);
  (void)velk_core::json::to_string(kept);
  return 0;
}
