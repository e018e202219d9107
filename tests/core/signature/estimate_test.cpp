#include "core/signature/estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

using namespace velk_core::signature;
using estimate::Direction;
using kinematics::ProfileSegment;
using lognormal::LognormalStroke;

ProfileSegment grid(double t0, double dt) {
  ProfileSegment s;
  s.t0 = t0;
  s.dt = dt;
  return s;
}

TEST(PeakCrossing, InterpolatesWhereTheProfileFallsToTheLevel) {
  const std::vector<double> v = {0.0, 2.0, 6.0, 10.0, 7.0, 3.0, 1.0};
  // Going later from 3: 7 is above 5, 3 is not; 5 lies halfway from 7 to 3.
  auto later = estimate::crossing(v, 3, Direction::Later, 1.0, 0.5, 5.0);
  EXPECT_DOUBLE_EQ(later.time, 1.0 + 0.5 * 4.5);
  EXPECT_EQ(later.level, 5.0);
  // Going earlier: 6 is above, 2 is not; a quarter of the way from 6 to 2.
  auto earlier = estimate::crossing(v, 3, Direction::Earlier, 1.0, 0.5, 5.0);
  EXPECT_DOUBLE_EQ(earlier.time, 1.0 + 0.5 * 1.75);
  // Never falling that far: the last sample walked and its value.
  auto never = estimate::crossing(v, 3, Direction::Later, 1.0, 0.5, 0.5);
  EXPECT_DOUBLE_EQ(never.time, 1.0 + 0.5 * 6);
  EXPECT_EQ(never.level, 1.0);
  // At the edge nothing is walked: the peak itself.
  auto edge = estimate::crossing(v, 6, Direction::Later, 1.0, 0.5, 0.5);
  EXPECT_DOUBLE_EQ(edge.time, 4.0);
  EXPECT_EQ(edge.level, 1.0);
  auto outside = estimate::crossing(v, 9, Direction::Earlier, 1.0, 0.5, 0.5);
  EXPECT_EQ(outside.level, 0.0);
}

TEST(PulseShape, PeaksAtTheEdgesOrWithoutHeightCannotBeShaped) {
  const auto seg = grid(0.0, 0.005);
  const std::vector<double> v = {5.0, 1.0, 0.0, 1.0, 5.0};
  EXPECT_FALSE(estimate::shape_from_peak(seg, v, 0));
  EXPECT_FALSE(estimate::shape_from_peak(seg, v, 4));
  EXPECT_FALSE(estimate::shape_from_peak(seg, v, 2));  // zero peak
  EXPECT_FALSE(estimate::shape_from_peak(seg, v, 7));
  EXPECT_FALSE(estimate::shape_from_peak(seg, std::vector<double>{}, 0));
}

TEST(PulseShape, WidthRatioChoosesSigma) {
  // Peak 1 at index 6 with equal neighbours (no parabolic shift), crossing
  // half height 2 samples earlier and 2, 4 or 6 samples later.
  struct Case {
    std::size_t right_samples;
    double sigma;
  };
  for (const Case& c : {Case{2, 0.05}, Case{4, 0.5887050112577372}, Case{6, 0.9}}) {
    std::vector<double> v(16, 0.1);
    v[4] = 0.5;
    v[5] = v[7] = 0.75;
    v[6] = 1.0;
    for (std::size_t i = 8; i < 6 + c.right_samples; ++i) v[i] = 0.6;
    v[6 + c.right_samples] = 0.5;
    auto p = estimate::shape_from_peak(grid(0.0, 1.0), v, 6);
    ASSERT_TRUE(p) << c.right_samples;
    EXPECT_NEAR(p->sigma, c.sigma, 1e-12) << c.right_samples;
    EXPECT_EQ(p->D, 1.0);
    // The mode of the proposed pulse is the peak.
    EXPECT_NEAR(p->t0 + std::exp(p->mu - p->sigma * p->sigma), 6.0, 1e-9);
  }
}

TEST(PulseShape, PureLognormalIsRecoveredFromItsSamples) {
  for (const LognormalStroke& truth : {LognormalStroke{100, 0.05, -1.6, 0.3, 0, 0}, LognormalStroke{50, 0.02, -2.0, 0.5, 0, 0}}) {
    const auto seg = grid(0.0, 0.005);
    std::vector<double> v(300);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = truth.speed_at(seg.time_at(i));
    const auto k = static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
    auto p = estimate::shape_from_peak(seg, v, k);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->sigma, truth.sigma, 0.005);
    EXPECT_NEAR(p->t0, truth.t0, 0.003);
    EXPECT_NEAR(p->mu, truth.mu, 0.01);
    EXPECT_NEAR(estimate::best_amplitude(*p, seg, v), truth.D, truth.D * 0.005);
  }
}

TEST(PulseAmplitude, LeastSquaresScaleOfTheUnitShape) {
  const auto seg = grid(0.1, 0.005);
  const LognormalStroke unit{1.0, 0.05, -1.8, 0.35, 0.0, 0.0};
  LognormalStroke three = unit;
  three.D = 3.0;
  std::vector<double> v(200);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = three.speed_at(seg.time_at(i));
  EXPECT_NEAR(estimate::best_amplitude(unit, seg, v), 3.0, 1e-12);
  EXPECT_NEAR(estimate::best_amplitude(three, seg, v), 3.0, 1e-12);  // its own D is ignored
  LognormalStroke broken = unit;
  broken.sigma = -0.2;
  EXPECT_EQ(estimate::best_amplitude(broken, seg, v), 0.0);
  LognormalStroke late = unit;
  late.t0 = 100.0;  // no sample after its onset
  EXPECT_EQ(estimate::best_amplitude(late, seg, v), 0.0);
}

}  // namespace
