// Proposing a lognormal pulse from one peak of a speed profile: where the
// peak falls to half its height on each side, the pulse shape that has those
// half-height points, and the amplitude that best matches the profile.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/signature/kinematics.hpp"
#include "core/signature/lognormal.hpp"

namespace velk_core::signature::estimate {

enum class Direction { Earlier, Later };

struct Crossing {
  double time = 0.0;   // seconds
  double level = 0.0;  // the level reached: the one asked for, or the last value walked
};

// Walks from `peak` towards earlier or later samples (sample i at
// start + step * i) until the profile falls to `level`, and interpolates
// linearly between the last sample above it and the first at or below it.
// When it never falls that far: the last sample walked and its value. A peak
// outside the list gives its own time and level 0.
Crossing crossing(std::span<const double> speeds, std::size_t peak, Direction direction, double start, double step,
                  double level);

// A unit-amplitude pulse whose speed peak and half-height widths match the
// profile around sample `peak` (directions left at 0), or nothing when the
// peak cannot be shaped (at an edge, not positive, or too lopsided to solve).
std::optional<lognormal::LognormalStroke> shape_from_peak(const kinematics::ProfileSegment& segment,
                                                          std::span<const double> speeds, std::size_t peak);

// Least-squares amplitude of the pulse's unit shape against `speeds` on the
// segment's time grid (the pulse's own D is ignored); 0 when nothing fits.
double best_amplitude(const lognormal::LognormalStroke& pulse, const kinematics::ProfileSegment& segment,
                      std::span<const double> speeds);

}  // namespace velk_core::signature::estimate
