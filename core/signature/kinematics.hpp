// The kinematic profile of a recorded gesture: each stroke resampled on a
// regular time grid, smoothed and differentiated into velocity and speed.
// The lognormal model is fitted against these profiles, never against the
// raw points, whose timing depends on the device.
#pragma once

#include <optional>
#include <vector>

#include "core/signature/capture.hpp"

namespace velk_core::signature::kinematics {

struct Vec2 {
  double x = 0.0;
  double y = 0.0;

  friend bool operator==(const Vec2&, const Vec2&) = default;
};

// The profile of one stroke. `positions`, `velocity` and `speed` have the
// same length; sample i stands for the time t0 + i * dt seconds.
struct ProfileSegment {
  std::vector<Vec2> positions;              // smoothed, surface units
  std::vector<Vec2> velocity;               // surface units per second
  std::vector<double> speed;                // length of each velocity vector
  std::vector<capture::SignaturePoint> points;  // the stroke as recorded
  double t0 = 0.0;                          // seconds, first point's time
  double dt = 0.0;                          // seconds between samples

  double time_at(std::size_t i) const { return t0 + dt * static_cast<double>(i); }

  friend bool operator==(const ProfileSegment&, const ProfileSegment&) = default;
};

// One segment per stroke that `segment_profile` accepts, in stroke order
// (so segment i need not be stroke i). `dt` must be a positive finite step.
std::vector<ProfileSegment> profile(const capture::SignatureCapture& capture, double dt);

// Nothing for an empty stroke, a stroke whose time span is not a
// non-negative number, or a step that is not a positive finite number.
std::optional<ProfileSegment> segment_profile(const capture::SignatureStroke& stroke, double dt);

// Normalised Gaussian weights over a radius of max(ceil(3 s), 1) samples;
// a single weight 1.0 when `sigma_samples` is not a positive finite number.
std::vector<double> gaussian_kernel(double sigma_samples);

// Weighted moving average; near the ends only the taps inside the list are
// used and their weights renormalised, so nothing is invented beyond them.
std::vector<Vec2> smooth(const std::vector<Vec2>& samples, const std::vector<double>& kernel);

// Central differences, one-sided at both ends; zeros for fewer than two
// samples or a step that is not a positive finite number.
std::vector<Vec2> differentiate(const std::vector<Vec2>& samples, double dt);

}  // namespace velk_core::signature::kinematics
