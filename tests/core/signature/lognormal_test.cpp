/*
 * Checks a lognormal pulse from its error function up to the motion it produces. Progress, speed
 * and velocity all come from the same LognormalStroke, so the tests tie them together: velocity
 * length against speed, and speed summed over time against D. Pulses with a bad field, and times
 * that are NaN or before the onset, must give exact zeros.
 */
#include "core/signature/lognormal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace {

using velk_core::signature::lognormal::erf_approx;
using velk_core::signature::lognormal::LognormalStroke;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LognormalPulse, ErfApproximationStaysWithinItsPublishedBound) {
  for (double z = -6.0; z <= 6.0; z += 0.001) EXPECT_NEAR(erf_approx(z), std::erf(z), 1.5e-7) << z;
  EXPECT_EQ(erf_approx(kInf), 1.0);
  EXPECT_EQ(erf_approx(-kInf), -1.0);
  EXPECT_EQ(std::abs(erf_approx(kNan)), 1.0);
}

TEST(LognormalPulse, ProgressRunsFromZeroThroughHalfAtTheMedian) {
  const LognormalStroke p{10.0, 0.2, -1.5, 0.3, 0.0, 0.0};
  EXPECT_EQ(p.progress_at(p.t0), 0.0);
  EXPECT_EQ(p.progress_at(p.t0 - 1.0), 0.0);
  EXPECT_LT(p.progress_at(p.t0 + std::exp(p.mu - p.sigma * p.sigma)), 0.5);  // the mode comes before the median
  EXPECT_NEAR(p.progress_at(p.t0 + std::exp(p.mu)), 0.5, 1e-9);
  EXPECT_NEAR(p.progress_at(p.t0 + 100.0), 1.0, 1e-12);
}

TEST(LognormalPulse, UnusablePulsesContributeNothing) {
  const LognormalStroke good{10.0, 0.0, -1.5, 0.3, 0.0, 1.0};
  LognormalStroke zero_sigma = good, nan_angle = good, inf_amplitude = good;
  zero_sigma.sigma = 0.0;
  nan_angle.theta_end = kNan;
  inf_amplitude.D = kInf;
  for (const auto& p : {zero_sigma, nan_angle, inf_amplitude}) {
    EXPECT_FALSE(p.usable());
    EXPECT_EQ(p.speed_at(0.3), 0.0);
    EXPECT_EQ(p.progress_at(0.3), 0.0);
    EXPECT_EQ(p.velocity_at(0.3), velk_core::signature::kinematics::Vec2{});
  }
  EXPECT_EQ(good.velocity_at(-0.1), velk_core::signature::kinematics::Vec2{});
  // NaN compares false with everything, so a guard that only tests for t at or before t0 would let
  // it through.
  EXPECT_EQ(good.velocity_at(kNan), velk_core::signature::kinematics::Vec2{});
}

TEST(LognormalPulse, VelocityTurnsFromTheStartToTheEndDirection) {
  const LognormalStroke straight{10.0, 0.0, -1.5, 0.3, 0.0, 0.0};
  const LognormalStroke quarter{10.0, 0.0, -1.5, 0.3, 0.0, std::numbers::pi / 2};
  for (double t : {0.05, 0.2, 0.6}) {
    const auto v = straight.velocity_at(t);
    EXPECT_GT(v.x, 0.0);
    EXPECT_EQ(v.y, 0.0);
    EXPECT_DOUBLE_EQ(std::hypot(v.x, v.y), straight.speed_at(t));
  }
  // With mu = -1.5 and sigma = 0.3, t = 0.05 lies 5 sigmas below the median and t = 1.5 more than
  // 6 above it, so the turn has barely begun or is all but done.
  const auto early = quarter.velocity_at(0.05);
  const auto late = quarter.velocity_at(1.5);
  EXPECT_GT(early.x, 100.0 * std::abs(early.y));
  EXPECT_GT(late.y, 1000.0 * std::abs(late.x));
}

TEST(LognormalPulse, SpeedIntegratesToTheAmplitude) {
  const LognormalStroke p{73.0, 0.1, -1.2, 0.45, 0.5, 2.0};
  double distance = 0.0;
  const double h = 0.0005;
  // Trapezoid sum of the speed. At t = 20 the curve is about 9 sigmas past its median, so the tail
  // cut off there is negligible.
  for (double t = 0.0; t < 20.0; t += h) distance += h * (p.speed_at(t) + p.speed_at(t + h)) / 2.0;
  EXPECT_NEAR(distance, 73.0, 73.0 * 1e-5);
}

}  // namespace
