// A browser's push subscription as the page posts it: any body reads or is
// refused with a message, and a subscription that reads is written back as
// a body that reads to the same subscription.
#include "core/json.hpp"
#include "core/push.hpp"
#include "fuzz/check.hpp"

namespace push = velk_core::push;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = push::parse_body(velk::fuzz::text_of(data, size));
  if (!read) {
    (void)read.error().message();
    return 0;
  }
  (void)read->is_valid();
  const auto again = push::parse_body(velk_core::json::to_string(*read));
  VELK_FUZZ_CHECK(again.ok());
  VELK_FUZZ_CHECK(*again == *read);
  return 0;
}
