// The strict JSON reader: never crashes, and what it accepts the exact writer
// writes back as a text the reader accepts again and writes identically.
#include "core/json.hpp"
#include "fuzz/check.hpp"

namespace json = velk_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto first = json::parse(velk::fuzz::text_of(data, size));
  if (!first) return 0;
  const std::string written = json::dump(*first);
  const auto again = json::parse(written);
  VELK_FUZZ_CHECK(again.ok());
  VELK_FUZZ_CHECK(json::dump(*again) == written);
  return 0;
}
