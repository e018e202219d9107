// Sigma-Lognormal model of a recorded gesture: every usable stroke is
// explained by a short list of lognormal pulses, found greedily from the
// largest unexplained speed peak and then polished by a coordinate search.
// CPU-bound (up to about half a second for the longest gesture accepted):
// callers run it off their request threads.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/signature/capture.hpp"
#include "core/signature/kinematics.hpp"
#include "core/signature/lognormal.hpp"

namespace velk_core::signature::extract {

// The profile step the model is fitted on, in seconds.
inline constexpr double kModelStep = 0.005;
// Pen-down time above which a gesture is not modelled, in milliseconds.
inline constexpr double kMaxPenDownMs = 8000.0;
// Pulses one segment may receive.
inline constexpr std::size_t kMaxPulses = 24;

// Signal-to-error ratios in dB, each within [-120, 120]: speed, velocity,
// trajectory.
using Quality = std::array<double, 3>;

struct SegmentFit {
  kinematics::ProfileSegment segment;
  std::vector<lognormal::LognormalStroke> pulses;  // in extraction order; may be empty
  Quality quality{};
  // False only when the extraction stopped at the pulse cap with the
  // movement still not explained.
  bool converged = true;

  friend bool operator==(const SegmentFit&, const SegmentFit&) = default;
};

struct Decomposition {
  std::vector<SegmentFit> fits;  // one per profile segment, in stroke order
  Quality quality{};             // pooled over the fits that have pulses
  std::string pointer_type;
  double surface_width = 0.0;
  double surface_height = 0.0;
  bool has_pressure = false;

  friend bool operator==(const Decomposition&, const Decomposition&) = default;
};

struct AnalysisError {
  enum class Kind {
    Capture,      // the capture fails validation; see `capture`
    NoGesture,    // no segment received a pulse
    TooLong,      // pen-down time over kMaxPenDownMs
    Unconverged,  // some stroke needs more pulses than the model allows
  };
  Kind kind = Kind::NoGesture;
  capture::CaptureError capture = capture::CaptureError::UnsupportedVersion;  // meaningful for Kind::Capture

  // The French sentence shown to the student.
  std::string_view display_text() const;

  friend bool operator==(const AnalysisError&, const AnalysisError&) = default;
};

struct SegmentPulses {
  std::vector<lognormal::LognormalStroke> pulses;
  bool converged = true;
};

// Validates the capture, profiles it at kModelStep and fits every segment.
// Refusals in this order: capture error, too long, no gesture, unconverged.
Result<Decomposition, AnalysisError> decompose(const capture::SignatureCapture& capture);

// Greedy extraction then ten rounds of refinement; never fails.
SegmentPulses fit_segment(const kinematics::ProfileSegment& segment);

// The observed velocity minus the sum of the pulses' velocities, per sample.
std::vector<kinematics::Vec2> residual_velocity(const kinematics::ProfileSegment& segment,
                                                const std::vector<lognormal::LognormalStroke>& pulses);

// The pulses without the one at `index` (a copy of all when out of range).
std::vector<lognormal::LognormalStroke> target_for(const std::vector<lognormal::LognormalStroke>& pulses,
                                                   std::size_t index);

}  // namespace velk_core::signature::extract
