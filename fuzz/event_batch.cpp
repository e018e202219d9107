// The event batch's posted body, read by the request decoding's capped array
// reader with the batch's own cap: it stops one item past the cap, and up to
// there it agrees with the whole-text reader: a body that reader takes as a
// list gives its first items, and a list read whole within the cap is one
// that reader takes too.
#include <algorithm>

#include "core/json.hpp"
#include "fuzz/check.hpp"
#include "src/routes/event_batch.hpp"
#include "src/web/extract.hpp"

namespace json = velk_core::json;
using velk::routes::event_batch::kMaxBatchItems;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velk::web::Request request;
  request.method = "POST";
  request.path = "/api/events/batch";
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::string(velk::fuzz::text_of(data, size));
  const auto items = velk::web::extract::json_array(request, kMaxBatchItems);
  if (items) VELK_FUZZ_CHECK(items->size() <= kMaxBatchItems + 1);
  const auto whole = json::parse(request.body);
  if (whole && whole->is_array()) {
    VELK_FUZZ_CHECK(static_cast<bool>(items));
    VELK_FUZZ_CHECK(items->size() == std::min(whole->size(), kMaxBatchItems + 1));
    VELK_FUZZ_CHECK(std::equal(items->begin(), items->end(), whole->begin()));
  } else if (items) {
    VELK_FUZZ_CHECK(items->size() == kMaxBatchItems + 1);
  }
  return 0;
}
