// A record codec, on the stored session (nested cookie set, optional and
// defaulted members, a whole number): whatever it reads, it writes as a text
// that reads back to an equal record.
#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "src/session/session.hpp"

namespace json = velk_core::json;
using velk::session::UserSession;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = json::from_string<UserSession>(velk::fuzz::text_of(data, size));
  if (!record) return 0;
  const std::string written = json::to_string(*record);
  const auto again = json::from_string<UserSession>(written);
  VELK_FUZZ_CHECK(again.ok());
  VELK_FUZZ_CHECK(*again == *record);
  // Not the same text byte for byte: the cookie set is an unordered map,
  // whose members two equal maps may list in different orders.
  return 0;
}
