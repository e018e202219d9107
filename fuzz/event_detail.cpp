// The intranet's event-detail answer (a script handing an HTML string to the
// page): any body reads, with or without the call.
#include "core/agenda.hpp"
#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace agenda = velk_core::agenda;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [detail, found] = agenda::parse_event_detail_checked(velk::fuzz::text_of(data, size));
  if (!found) VELK_FUZZ_CHECK(detail == velk_core::models::EventDetail{});
  (void)velk_core::json::to_string(detail);
  return 0;
}
