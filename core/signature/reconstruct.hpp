// Running the lognormal model forward: the pen trajectory of a fitted
// segment, a whole gesture drawn back from a model, and the signal-to-error
// figures that say how faithfully a model reproduces what was recorded.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "core/signature/capture.hpp"
#include "core/signature/extract.hpp"
#include "core/signature/kinematics.hpp"
#include "core/signature/lognormal.hpp"

namespace velk_core::signature::reconstruct {

// Most points a drawn-back gesture may hold, as many as a capture may.
inline constexpr std::size_t kMaxCapturePoints = 8000;

// Sums over the compared samples, as (signal, error) pairs: speed, velocity,
// trajectory.
using Energies = std::array<double, 6>;

// Positions integrated from the pulses' velocity (trapezoid rule) from the
// segment's first smoothed position; the observed positions without pulses.
std::vector<kinematics::Vec2> trajectory(const kinematics::ProfileSegment& segment,
                                         const std::vector<lognormal::LognormalStroke>& pulses);

Energies energies(const kinematics::ProfileSegment& segment, const std::vector<lognormal::LognormalStroke>& pulses);

// Signal-to-error ratio in dB within [-120, 120]: 0 without signal, 120
// without error.
double figure(double signal, double error);
extract::Quality quality_of(const Energies& e);

// Energies summed over the fits that have pulses; 0, 0, 0 when none has.
extract::Quality pooled_quality(const std::vector<extract::SegmentFit>& fits);

// The modelled stroke keeping every `step`-th sample and the last one, at
// pressure 0.5; a fit without pulses gives its recorded points back.
capture::SignatureStroke synthesize_stroke(const extract::SegmentFit& fit, std::size_t step);

// The gesture the model draws, decimated to at most kMaxCapturePoints points.
capture::SignatureCapture to_capture(const extract::Decomposition& decomposition);

}  // namespace velk_core::signature::reconstruct
