/*
 * Checks how fitted pulses are turned back into paths, quality figures and a drawable capture. The
 * helpers build segments whose motion is exactly that of known pulses, so the true pulses must
 * score the maximum and altered ones give errors to pool. From there the tests follow the data:
 * trajectory integrates the pulses, energies compares model and observation, figure turns each
 * signal and error pair into decibels, and to_capture thins the samples to a point budget shared
 * by all strokes.
 */
#include "core/signature/reconstruct.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using namespace velk_core::signature;
using extract::Decomposition;
using extract::SegmentFit;
using kinematics::ProfileSegment;
using kinematics::Vec2;
using lognormal::LognormalStroke;
using Pulses = std::vector<LognormalStroke>;

// A segment observed exactly as `pulses` move the pen from (x0, y0).
ProfileSegment observed(const Pulses& pulses, std::size_t n, double t0 = 0.0, double x0 = 0.0, double y0 = 0.0) {
  ProfileSegment s;
  s.t0 = t0;
  s.dt = extract::kModelStep;
  Vec2 p{x0, y0};
  for (std::size_t i = 0; i < n; ++i) {
    const Vec2 v = lognormal::velocity_sum(pulses, s.time_at(i));
    // The position advances by the trapezoid rule before v is stored, so velocity.back() is still
    // the previous sample. Sample 0 stays at (x0, y0).
    if (i > 0) {
      p.x += s.dt * (s.velocity.back().x + v.x) / 2.0;
      p.y += s.dt * (s.velocity.back().y + v.y) / 2.0;
    }
    s.positions.push_back(p);
    s.velocity.push_back(v);
    s.speed.push_back(std::hypot(v.x, v.y));
  }
  return s;
}

SegmentFit fit_of(ProfileSegment seg, Pulses pulses) { return {std::move(seg), std::move(pulses), {}, true}; }

TEST(QualityFigure, DecibelRuleWithItsLimits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double signal, error, db;
  };
  // The rule is 10 log10(signal / error), so 100 / 1 gives 20 dB, and 1 / 1e-20 would give 200 but
  // is held at 120. A signal that is zero, negative or not finite gives 0; an error that is zero,
  // negative or NaN counts as no error and gives 120.
  for (const Case& c : {Case{1, 1e-20, 120}, Case{1e-20, 1, -120}, Case{0, 5, 0}, Case{5, 0, 120}, Case{100, 1, 20},
                        Case{nan, 1, 0}, Case{inf, 1, 0}, Case{-3, 1, 0}, Case{3, nan, 120}, Case{3, -1, 120}}) {
    EXPECT_DOUBLE_EQ(reconstruct::figure(c.signal, c.error), c.db) << c.signal << " / " << c.error;
  }
}

TEST(ModelTrajectory, OnePulseTravelsItsAmplitudeAlongItsArc) {
  const LognormalStroke straight{100, 0.0, -1.6, 0.3, 0.4, 0.4};
  auto seg = observed({}, 300);  // observed still, at the origin
  auto path = reconstruct::trajectory(seg, {straight});
  ASSERT_EQ(path.size(), 300u);
  EXPECT_EQ(path[0], (Vec2{0, 0}));
  EXPECT_NEAR(std::hypot(path.back().x, path.back().y), 100.0, 0.1);
  EXPECT_NEAR(std::atan2(path.back().y, path.back().x), 0.4, 1e-9);

  const LognormalStroke quarter{100, 0.0, -1.6, 0.3, 0.0, std::numbers::pi / 2};
  path = reconstruct::trajectory(seg, {quarter});
  double arc = 0.0;
  // The step lengths are summed because the path bends: its length stays 100 while the chord is
  // only about 90.03.
  for (std::size_t i = 1; i < path.size(); ++i) arc += std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
  EXPECT_NEAR(arc, 100.0, 0.1);
  // A quarter circle of length 100 has a chord of 100 * 2 sqrt(2) / pi.
  EXPECT_NEAR(std::hypot(path.back().x, path.back().y), 200.0 * std::sqrt(2.0) / std::numbers::pi, 0.2);

  EXPECT_EQ(reconstruct::trajectory(seg, {}), seg.positions);
  ProfileSegment empty;
  EXPECT_TRUE(reconstruct::trajectory(empty, {straight}).empty());
}

TEST(ModelEnergies, WithoutPulsesTheErrorIsTheWholeSignal) {
  const Pulses truth = {{60, 0.0, -1.7, 0.3, 0.0, 1.0}};
  const auto seg = observed(truth, 120, 0.0, 5.0, 7.0);
  // The result holds three pairs, signal at even indices and error at the following odd ones.
  const auto e = reconstruct::energies(seg, {});
  EXPECT_GT(e[0], 0.0);
  EXPECT_EQ(e[1], e[0]);
  EXPECT_EQ(e[3], e[2]);
  EXPECT_GT(e[4], 0.0);
  // The third pair breaks the pattern: with no pulses its error is zero, which figure() would turn
  // into 120 dB although nothing was fitted. Pooling therefore has to leave such fits out.
  EXPECT_EQ(e[5], 0.0);
  // The true pulses explain an exactly observed segment.
  const auto q = reconstruct::quality_of(reconstruct::energies(seg, truth));
  // Exact equality works here because tiny rounding errors are absorbed by the 120 dB limit.
  EXPECT_EQ(q, (extract::Quality{120, 120, 120}));
}

TEST(ModelEnergies, PoolingSumsTheFitsThatHavePulses) {
  const Pulses a = {{60, 0.0, -1.7, 0.3, 0.0, 1.0}};
  const Pulses b = {{40, 1.0, -1.5, 0.25, 2.0, 1.0}};
  const Pulses a_off = {{50, 0.01, -1.7, 0.3, 0.1, 1.0}};
  const Pulses b_off = {{44, 1.0, -1.5, 0.28, 2.0, 1.2}};
  const auto sa = observed(a, 100), sb = observed(b, 100, 1.0);
  // The middle fit has no pulses, so its observed motion must add neither signal nor error to the
  // totals.
  const std::vector<SegmentFit> fits = {fit_of(sa, a_off), fit_of(observed(a, 100, 3.0), {}), fit_of(sb, b_off)};
  const auto ea = reconstruct::energies(sa, a_off), eb = reconstruct::energies(sb, b_off);
  extract::Quality expected;
  // Energies are summed first and converted once; averaging the decibels of each fit would give
  // another result.
  for (int k = 0; k < 3; ++k) expected[k] = reconstruct::figure(ea[2 * k] + eb[2 * k], ea[2 * k + 1] + eb[2 * k + 1]);
  EXPECT_EQ(reconstruct::pooled_quality(fits), expected);
  EXPECT_EQ(reconstruct::pooled_quality({fit_of(sa, {}), fit_of(sb, {})}), (extract::Quality{0, 0, 0}));
  EXPECT_EQ(reconstruct::pooled_quality({}), (extract::Quality{0, 0, 0}));
}

TEST(DrawnBackStroke, KeepsEveryStepthSampleAndTheLast) {
  const Pulses p = {{30, 0.0, -1.7, 0.3, 0.0, 0.0}};
  struct Case {
    std::size_t samples, step;
    std::vector<std::size_t> kept;
  };
  // With 3 samples and step 2 the last index is already on the grid and must not appear twice;
  // with 4 samples index 3 is added. Step 0 acts as step 1, and a single sample is kept once.
  for (const Case& c : {Case{3, 2, {0, 2}}, Case{4, 2, {0, 2, 3}}, Case{5, 1, {0, 1, 2, 3, 4}}, Case{4, 0, {0, 1, 2, 3}},
                        Case{1, 3, {0}}}) {
    const auto fit = fit_of(observed(p, c.samples, 0.25), p);
    const auto path = reconstruct::trajectory(fit.segment, fit.pulses);
    const auto stroke = reconstruct::synthesize_stroke(fit, c.step);
    ASSERT_EQ(stroke.points.size(), c.kept.size()) << c.samples << " / " << c.step;
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      const auto j = c.kept[i];
      EXPECT_EQ(stroke.points[i].x, path[j].x);
      EXPECT_EQ(stroke.points[i].y, path[j].y);
      // Segment times are in seconds and capture times in milliseconds, hence the factor of 1000
      // after the start time is added.
      EXPECT_EQ(stroke.points[i].t, (0.25 + extract::kModelStep * static_cast<double>(j)) * 1000.0);
      EXPECT_EQ(stroke.points[i].p, 0.5);
    }
  }
  // Without pulses the recorded points come back, pressures included.
  auto bare = fit_of(observed({}, 4), {});
  bare.segment.points = {{1, 2, 3, 0.9}, {4, 5, 6, 0.1}};
  EXPECT_EQ(reconstruct::synthesize_stroke(bare, 3).points, bare.segment.points);
}

TEST(DrawnBackGesture, DecimatesToTheCapturePointLimit) {
  const Pulses p = {{30, 0.0, -1.7, 0.3, 0.0, 0.0}};
  Decomposition d{{fit_of(observed(p, 12000), p)}, {}, "touch", 640.0, 480.0, true};
  auto c = reconstruct::to_capture(d);
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.pointer_type, "touch");
  EXPECT_EQ(c.surface_width, 640.0);
  EXPECT_EQ(c.surface_height, 480.0);
  EXPECT_FALSE(c.has_pressure);
  ASSERT_EQ(c.strokes.size(), 1u);
  ASSERT_EQ(c.strokes[0].points.size(), 6001u);  // step 2: 0, 2, ..., 11998 and 11999
  EXPECT_EQ(c.strokes[0].points[6000].t, extract::kModelStep * 11999 * 1000.0);

  // Several fits share the budget; recorded strokes count as they are, and
  // the step is the smallest that fits.
  auto bare = fit_of(observed({}, 10), {});
  bare.segment.points.assign(500, {1, 1, 1, 0.7});
  // Step 1 would need 3000 + 500 + 3000 + 3001 = 9501 points. Step 2 needs 1501 + 500 + 1501 +
  // 1501 = 5003: the recorded stroke counts its 500 points, not its 10 samples, and is never
  // thinned.
  d.fits = {fit_of(observed(p, 3000), p), bare, fit_of(observed(p, 3000, 20), p), fit_of(observed(p, 3001, 40), p)};
  c = reconstruct::to_capture(d);
  std::size_t total = 0;
  for (const auto& s : c.strokes) total += s.points.size();
  EXPECT_LE(total, reconstruct::kMaxCapturePoints);
  EXPECT_EQ(c.strokes[0].points.size(), 1501u);  // step 2
  EXPECT_EQ(c.strokes[1].points, bare.segment.points);

  // The step stops at the longest segment when even that is not enough.
  bare.segment.points.assign(9000, {1, 1, 1, 0.7});
  // The longest segment is the one in bare, with 10 samples, which is where step 10 comes from.
  // The five-sample fit then keeps just its first and last.
  d.fits = {fit_of(observed(p, 5), p), bare};
  c = reconstruct::to_capture(d);
  EXPECT_EQ(c.strokes[0].points.size(), 2u);  // step 10: indices 0 and 4

  EXPECT_TRUE(reconstruct::to_capture(Decomposition{}).strokes.empty());
}

}  // namespace
