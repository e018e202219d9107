// A record codec, on the stored session (nested cookie set, optional and
// defaulted members, a whole number): whatever it reads, it writes as a text
// that reads back to the same record.
#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "src/auth/session.hpp"

namespace json = velk_core::json;
using velk::auth::session::UserSession;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = json::from_string<UserSession>(velk::fuzz::text_of(data, size));
  if (!record) return 0;
  const std::string written = json::to_string(*record);
  const auto again = json::from_string<UserSession>(written);
  VELK_FUZZ_CHECK(again.ok());
  VELK_FUZZ_CHECK(*again == *record);
  VELK_FUZZ_CHECK(json::to_string(*again) == written);
  return 0;
}
