// A signature capture sent by a page: read as its record, then validated. A
// capture that passes has finite figures throughout.
#include <cmath>

#include "core/json.hpp"
#include "core/signature/capture.hpp"
#include "fuzz/check.hpp"

namespace capture = velk_core::signature::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto record = velk_core::json::from_string<capture::SignatureCapture>(velk::fuzz::text_of(data, size));
  if (!record) return 0;
  (void)capture::SignatureCapture::validate_gesture(record->strokes);
  const auto valid = record->validate();
  if (!valid) {
    (void)capture::display_text(valid.error());
    (void)capture::json_name(valid.error());
    return 0;
  }
  const auto summary = record->summarize();
  for (const double figure : {summary.duration_ms, summary.pen_down_ms, summary.width, summary.height,
                              summary.mean_interval_ms, summary.peak_speed}) {
    VELK_FUZZ_CHECK(std::isfinite(figure) && figure >= 0.0);
  }
  (void)velk_core::json::to_string(summary);
  return 0;
}
