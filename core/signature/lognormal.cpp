/*
 * Evaluates a pulse, or a sum of pulses, at one moment. The time since t0 becomes a standard score
 * in log time: its Gaussian gives the speed, and its cumulative share, through erf_approx, says
 * how far the direction has turned from theta_start to theta_end. No state is kept between calls.
 * Unusable pulses, and times up to t0, give zeros, so velocity_sum adds its terms without
 * filtering them.
 */
#include "core/signature/lognormal.hpp"

#include <cmath>

namespace velk_core::signature::lognormal {
namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

}  // namespace

double erf_approx(double z) {
  // Infinities take their limit, and a NaN becomes 1 or -1 by its sign bit, so no NaN is returned.
  if (!std::isfinite(z)) return std::copysign(1.0, z);
  const double a = std::abs(z);
  const double u = 1.0 / (1.0 + 0.3275911 * a);
  const double y =
      1.0 - u * (0.254829592 + u * (-0.284496736 + u * (1.421413741 + u * (-1.453152027 + u * 1.061405429)))) *
                std::exp(-a * a);
  return z < 0.0 ? -y : y;
}

bool LognormalStroke::usable() const {
  return std::isfinite(D) && std::isfinite(t0) && std::isfinite(mu) && std::isfinite(sigma) &&
         std::isfinite(theta_start) && std::isfinite(theta_end) && sigma > 0.0;
}

double LognormalStroke::speed_at(double t) const {
  const double x = t - t0;
  if (!usable() || !positive_finite(x)) return 0.0;
  const double z = (std::log(x) - mu) / sigma;
  return D / (x * sigma * kSqrt2Pi) * std::exp(-z * z / 2.0);
}

double LognormalStroke::progress_at(double t) const {
  const double x = t - t0;
  if (!usable() || !positive_finite(x)) return 0.0;
  const double z = (std::log(x) - mu) / sigma / kSqrt2;
  return (1.0 + erf_approx(z)) / 2.0;
}

kinematics::Vec2 LognormalStroke::velocity_at(double t) const {
  const double x = t - t0;
  if (!usable() || !positive_finite(x)) return {};
  // The logarithm is shared by the speed and the progress; both are the
  // same expressions as speed_at and progress_at, so results agree exactly.
  const double z = (std::log(x) - mu) / sigma;
  const double speed = D / (x * sigma * kSqrt2Pi) * std::exp(-z * z / 2.0);
  // Far from the mode the exponential underflows to 0, and a tiny x can overflow the quotient.
  // Both end as a zero vector, which keeps infinities and NaN out of velocity_sum.
  if (speed == 0.0 || !std::isfinite(speed)) return {};
  const double progress = (1.0 + erf_approx(z / kSqrt2)) / 2.0;
  const double theta = theta_start + (theta_end - theta_start) * progress;
  return {speed * std::cos(theta), speed * std::sin(theta)};
}

kinematics::Vec2 velocity_sum(const std::vector<LognormalStroke>& pulses, double t) {
  kinematics::Vec2 v;
  for (const auto& p : pulses) {
    const kinematics::Vec2 w = p.velocity_at(t);
    v.x += w.x;
    v.y += w.y;
  }
  return v;
}

}  // namespace velk_core::signature::lognormal
