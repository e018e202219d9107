/*
 * Checks how a pen stroke becomes an evenly sampled motion profile. segment_profile is tested for
 * its sample count, its refusals and a line of constant speed, while gaussian_kernel, smooth and
 * differentiate are tested alone on small inputs with results worked by hand. The strokes built by
 * line have times in milliseconds, but steps and profile times are in seconds.
 */
#include "core/signature/kinematics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace {

using namespace velk_core::signature;
using capture::SignatureStroke;
using kinematics::Vec2;

constexpr double kStep = 0.005;

// Needs at least two points, since the spacing divides by points - 1. A last time before the first
// gives a stroke that runs backwards.
SignatureStroke line(double t_first_ms, double t_last_ms, std::size_t points = 2, double speed_per_ms = 0.5) {
  SignatureStroke s;
  for (std::size_t i = 0; i < points; ++i) {
    const double t = t_first_ms + (t_last_ms - t_first_ms) * static_cast<double>(i) / static_cast<double>(points - 1);
    s.points.push_back({10.0 + speed_per_ms * (t - t_first_ms), 20.0, t, 0.5});
  }
  return s;
}

TEST(KinematicProfile, SampleCountFollowsTheSpanInSeconds) {
  struct Case {
    double first_ms, last_ms;
    std::size_t samples;
  };
  // 10 -> 60 ms spans 0.049999999999999996 s once converted: one sample fewer.
  for (const Case& c : {Case{0, 100, 21}, Case{10, 60, 10}, Case{0, 50, 11}, Case{0, 4.9, 1}}) {
    // The count is the number of whole steps in the span plus one: 100 ms holds 20 steps of 5 ms
    // and gives 21 samples, while 4.9 ms holds none and gives one.
    auto seg = kinematics::segment_profile(line(c.first_ms, c.last_ms), kStep);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->speed.size(), c.samples) << c.first_ms << " -> " << c.last_ms;
    EXPECT_EQ(seg->positions.size(), c.samples);
    EXPECT_EQ(seg->velocity.size(), c.samples);
    EXPECT_DOUBLE_EQ(seg->t0, c.first_ms / 1000.0);
    EXPECT_EQ(seg->dt, kStep);
    EXPECT_EQ(seg->points, line(c.first_ms, c.last_ms).points);
  }
  auto single = kinematics::segment_profile(line(0, 4.9), kStep);
  EXPECT_EQ(single->velocity[0], (Vec2{0, 0}));
  EXPECT_EQ(single->speed[0], 0.0);
}

TEST(KinematicProfile, UnusableStrokesAndStepsGiveNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(kinematics::segment_profile({}, kStep));
  EXPECT_FALSE(kinematics::segment_profile(line(100, 0), kStep));  // time runs backwards
  EXPECT_FALSE(kinematics::segment_profile(line(0, nan), kStep));
  EXPECT_FALSE(kinematics::segment_profile(line(0, 100), 0.0));
  EXPECT_FALSE(kinematics::segment_profile(line(0, 100), nan));
  EXPECT_FALSE(kinematics::segment_profile(line(0, 1e9), 1e-12));  // would need absurdly many samples

  SignatureStroke one;
  one.points = {{3, 4, 50, 0.5}};
  auto seg = kinematics::segment_profile(one, kStep);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->positions, std::vector<Vec2>{(Vec2{3, 4})});

  // Rejected strokes are skipped, so segments no longer line up with strokes.
  capture::SignatureCapture c{1, 100, 100, "pen", false, {line(0, 100), {}, line(200, 260)}};
  auto segs = kinematics::profile(c, kStep);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_DOUBLE_EQ(segs[1].t0, 0.2);
}

TEST(KinematicProfile, KernelAtTheModelStepHasFifteenSymmetricWeights) {
  // The width is about 2.21 samples, above the floor of 0.5, and the 15 weights reach 7 samples to
  // either side of the centre at index 7.
  auto w = kinematics::gaussian_kernel(std::max(0.011041666666666667 / kStep, 0.5));
  ASSERT_EQ(w.size(), 15u);
  EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-15);
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i], w[w.size() - 1 - i]);
    if (i != 7) {
      EXPECT_LT(w[i], w[7]);
    }
  }
  EXPECT_EQ(kinematics::gaussian_kernel(0.1).size(), 3u);  // radius at least one sample
  // Unusable widths give the single weight 1, which leaves positions unchanged when smoothing.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(kinematics::gaussian_kernel(bad), std::vector<double>{1.0});
}

TEST(KinematicProfile, SmoothingKeepsAConstantUpToBothEnds) {
  const auto kernel = kinematics::gaussian_kernel(2.2);
  const std::vector<Vec2> flat(5, Vec2{3.5, -2.0});  // shorter than the kernel
  for (const Vec2& p : kinematics::smooth(flat, kernel)) {
    EXPECT_NEAR(p.x, 3.5, 1e-14);
    EXPECT_NEAR(p.y, -2.0, 1e-14);
  }
  EXPECT_TRUE(kinematics::smooth({}, kernel).empty());
  // Renormalised ends: the first output mixes only samples 0 and 1.
  auto out = kinematics::smooth({{0, 0}, {3, 0}, {6, 0}}, {0.25, 0.5, 0.25});
  // The weight that falls before the start is dropped and the sum is divided by the remaining
  // 0.75, giving 1. Without that division the ends would be drawn towards the origin.
  EXPECT_DOUBLE_EQ(out[0].x, (0.5 * 0 + 0.25 * 3) / 0.75);
  EXPECT_DOUBLE_EQ(out[1].x, 3.0);
  EXPECT_DOUBLE_EQ(out[2].x, (0.25 * 3 + 0.5 * 6) / 0.75);
}

TEST(KinematicProfile, DifferencesAreCentralInsideAndOneSidedAtTheEnds) {
  auto v = kinematics::differentiate({{0, 0}, {1, 2}, {4, 2}}, 0.5);
  // Inside, (4 - 0) / (2 * 0.5) = 4; at the ends a single step divides, as in (4 - 1) / 0.5 = 6.
  EXPECT_EQ(v, (std::vector<Vec2>{{2, 4}, {4, 2}, {6, 0}}));
  EXPECT_EQ(kinematics::differentiate({{1, 1}}, 0.5), std::vector<Vec2>(1));
  EXPECT_EQ(kinematics::differentiate({{1, 1}, {2, 2}}, 0.0), std::vector<Vec2>(2));
}

TEST(KinematicProfile, ConstantSpeedLineIsExactAwayFromTheEnds) {
  // 0.5 units per ms = 500 units per s, recorded every 5 ms over 200 ms.
  auto seg = kinematics::segment_profile(line(0, 200, 41), kStep);
  ASSERT_TRUE(seg);
  const std::size_t n = seg->speed.size();
  ASSERT_EQ(n, 41u);
  // The margin of 8 is the kernel's reach of 7 plus one neighbour for the central difference;
  // nearer the ends the cut-off window lowers the speed.
  for (std::size_t i = 8; i + 8 < n; ++i) EXPECT_NEAR(seg->speed[i], 500.0, 1e-6) << i;
  EXPECT_LT(seg->speed[0], 500.0 - 1.0);
  EXPECT_LT(seg->speed[n - 1], 500.0 - 1.0);
  EXPECT_GT(seg->positions[0].x, 10.0);  // pulled inwards by the one-sided window
}

}  // namespace
