// Small SVG previews of a recorded gesture: the trace as drawn and a chart of
// the pen speed over time. Both draw in "currentColor" so that they take the
// text colour of the page that shows them, and both accept any capture,
// checked or not.
#pragma once

#include <string>
#include <vector>

#include "core/signature/capture.hpp"

namespace velk_core::signature::svg {

// Pen speed at the end of one step of a stroke.
struct SpeedSample {
  double time = 0.0;   // milliseconds, time stamp of the step's second point
  double speed = 0.0;  // surface units per millisecond

  friend bool operator==(const SpeedSample&, const SpeedSample&) = default;
};

// One list per stroke, strokes in order; steps without a positive time step
// give no sample, so a stroke of fewer than two points gives an empty list.
std::vector<std::vector<SpeedSample>> speed_samples(const capture::SignatureCapture& capture);

std::string render_trace_svg(const capture::SignatureCapture& capture);
std::string render_velocity_svg(const capture::SignatureCapture& capture);

}  // namespace velk_core::signature::svg
