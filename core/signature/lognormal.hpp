// One Sigma-Lognormal pulse: the pen moves along a circular arc with a speed
// that follows a lognormal curve in time. A stroke is modelled as a sum of
// such pulses.
#pragma once

#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/signature/kinematics.hpp"

namespace velk_core::signature::lognormal {

inline constexpr double kSqrt2Pi = 2.5066282746310002;
inline constexpr double kSqrt2 = 1.4142135623730951;
// sqrt(2 ln 2): a lognormal speed is a Gaussian in log time, at half its
// height this many sigmas away from its mode.
inline constexpr double kHalfHeight = 1.1774100225154747;

// Pulses made by the extraction keep sigma in this range.
inline constexpr double kMinSigma = 0.05;
inline constexpr double kMaxSigma = 0.9;

struct LognormalStroke {
  double D = 0.0;            // amplitude: distance travelled, surface units
  double t0 = 0.0;           // occurrence, seconds on the gesture's clock
  double mu = 0.0;           // logarithmic time delay
  double sigma = 0.0;        // logarithmic response time
  double theta_start = 0.0;  // direction at the start, radians
  double theta_end = 0.0;    // direction at the end, radians

  // All six fields finite and sigma > 0; an unusable pulse contributes
  // nothing anywhere.
  bool usable() const;
  // Lognormal speed at t seconds (0 before t0 and for an unusable pulse).
  double speed_at(double t) const;
  // Share of the movement completed at t, in [0, 1].
  double progress_at(double t) const;
  // Velocity at t in surface units per second; the direction turns from
  // theta_start to theta_end as the pulse progresses.
  kinematics::Vec2 velocity_at(double t) const;

  static constexpr std::string_view json_name = "LognormalStroke";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("D", &LognormalStroke::D),
                      field("t0", &LognormalStroke::t0),
                      field("mu", &LognormalStroke::mu),
                      field("sigma", &LognormalStroke::sigma),
                      field("theta_start", &LognormalStroke::theta_start),
                      field("theta_end", &LognormalStroke::theta_end)};
  }
  friend bool operator==(const LognormalStroke&, const LognormalStroke&) = default;
};

// Velocity of a pulse list at t: the pulses' velocities added in list order
// (the order is part of the model's exact results).
kinematics::Vec2 velocity_sum(const std::vector<LognormalStroke>& pulses, double t);

// The error function by Abramowitz and Stegun 7.1.26 (absolute error below
// 1.5e-7). The model is defined with it, so it stays even where std::erf
// would be more exact: variants drawn from stored models must not move.
double erf_approx(double z);

}  // namespace velk_core::signature::lognormal
