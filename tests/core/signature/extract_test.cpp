/*
 * Checks the fit of lognormal pulses to pen movement, for single segments and for whole captures.
 * Gestures generated from known pulses by make_gesture go through kinematics::profile to
 * extract::fit_segment, or straight to extract::decompose. plain_fit repeats extraction and
 * refinement without caching, as the reference that fit_segment must equal exactly. Other tests
 * pin the refusals, the pulse cap, the choice between equal peaks and the residual helpers.
 */
#include "core/signature/extract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/signature/estimate.hpp"
#include "core/signature/reconstruct.hpp"
#include "tests/core/signature/gesture_maker.hpp"

namespace {

using namespace velk_core::signature;
using extract::AnalysisError;
using kinematics::ProfileSegment;
using kinematics::Vec2;
using lognormal::LognormalStroke;
using velk_test::make_gesture;
using velk_test::PulsedStroke;
using Pulses = std::vector<LognormalStroke>;

constexpr double kPi = std::numbers::pi;

// Three strokes of a few overlapping pulses each, separated by pauses.
std::vector<PulsedStroke> three_strokes() {
  // Stroke limits are in milliseconds but pulse onsets are in seconds, so 900 goes with 0.90. An
  // onset written as 900 would fall long after the stroke and leave the pen still.
  return {
      {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}, {60, 0.35, -1.9, 0.35, -2.0, -1.2}}},
      {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
      {500, 250, 1700, 2500, {{70, 1.70, -1.8, 0.32, 0.0, 0.5}, {50, 1.88, -1.6, 0.3, -1.5, -2.4}, {90, 2.02, -1.5, 0.26, 3.0, 2.4}, {40, 2.2, -1.9, 0.4, 1.0, 1.2}}},
  };
}

double velocity_error(const ProfileSegment& seg, const Pulses& pulses) {
  double e = 0.0;
  for (const Vec2& r : extract::residual_velocity(seg, pulses)) e += r.x * r.x + r.y * r.y;
  return e;
}

// The fit as written plainly: every pulse evaluated at every sample for
// every trial. The library caches per-pulse samples; both must agree to
// the bit. `after_round` sees the pulses after extraction (round -1) and
// after every refinement round.
template <class Watch>
extract::SegmentPulses plain_fit(const ProfileSegment& seg, Watch after_round) {
  const std::size_t n = seg.velocity.size();
  auto wrap = [](double a) {
    // Infinity would never leave the loops below, since subtracting a turn does not change it, so
    // non-finite angles become 0. Finite ones end in (-pi, pi].
    if (!std::isfinite(a)) return 0.0;
    while (a > kPi) a -= 2 * kPi;
    while (a <= -kPi) a += 2 * kPi;
    return a;
  };
  // Pulses are added in list order before the difference is taken. Regrouping these sums could
  // change the last bits and break the exact match with fit_segment.
  auto error = [&](const Pulses& ps) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      Vec2 s;
      for (const auto& p : ps) {
        auto w = p.velocity_at(seg.time_at(i));
        s.x += w.x;
        s.y += w.y;
      }
      const double dx = seg.velocity[i].x - s.x, dy = seg.velocity[i].y - s.y;
      e += dx * dx + dy * dy;
    }
    return e;
  };
  const double total = error({});
  double e = total, top = 0.0;
  for (double s : seg.speed) top = std::max(top, s);
  Pulses pulses;
  bool converged = true;
  for (std::size_t it = 1;; ++it) {
    // Stops once less than 2 % of the starting energy is left. The other early exits also leave
    // converged true; it can turn false at the 24th pulse alone.
    if (e / total < 0.02) break;
    auto res = extract::residual_velocity(seg, pulses);
    std::vector<double> rs(n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      rs[i] = std::hypot(res[i].x, res[i].y);
      // The >= lets a later sample replace an equal earlier one, so the last of several equal
      // peaks is modelled first.
      if (rs[i] >= rs[k]) k = i;
    }
    if (rs[k] < 0.01 * top) break;
    auto c = estimate::shape_from_peak(seg, rs, k);
    if (!c) break;
    c->D = estimate::best_amplitude(*c, seg, rs);
    if (!(c->D > 0)) break;
    const double m = std::exp(c->mu - c->sigma * c->sigma);
    auto at = [&](double t) {
      double i = std::round((t - seg.t0) / seg.dt);
      // Clamps to the segment. The negative case comes before the cast because converting a
      // negative double to an unsigned type is undefined.
      return i < 0 ? std::size_t{0} : std::min(n - 1, static_cast<std::size_t>(i));
    };
    // Directions are read from the residual at the mode m divided and multiplied by one factor.
    // For sigma 0.3 that factor is about 1.42, so a mode 0.2 s after onset is sampled at 0.14 s
    // and 0.28 s.
    const Vec2 a = res[at(c->t0 + m * std::exp(-1.1774100225154747 * c->sigma))];
    const Vec2 b = res[at(c->t0 + m * std::exp(1.1774100225154747 * c->sigma))];
    c->theta_start = std::hypot(a.x, a.y) > 0 ? std::atan2(a.y, a.x) : 0.0;
    c->theta_end = std::hypot(b.x, b.y) > 0 ? std::atan2(b.y, b.x) : c->theta_start;
    // Takes the shorter way round: a start of 3.0 and an end of -3.0 differ by -6.0, which wraps
    // to about 0.28, so the end becomes 3.28.
    c->theta_end = c->theta_start + wrap(c->theta_end - c->theta_start);
    pulses.push_back(*c);
    const double e_new = error(pulses);
    // The amplitude was fitted to speeds alone, so the full velocity error may not drop. Such a
    // pulse is taken back and ends the extraction.
    if (e_new >= e) {
      pulses.pop_back();
      break;
    }
    e = e_new;
    if (it == 24) {
      converged = e / total < 0.02;
      break;
    }
  }
  after_round(-1, pulses);
  if (pulses.empty()) return {pulses, converged};
  double s = 1.0;
  // Step sizes halve from 1 down to 1/512 in the tenth round, so the amplitude trial shrinks from
  // 8 % to about 0.016 %.
  for (int round = 0; round < 10; ++round, s /= 2) {
    for (std::size_t j = 0; j < pulses.size(); ++j) {
      const Pulses others = extract::target_for(pulses, j);
      // Fitting pulse j to what the others leave over equals fitting the whole sum with the others
      // held still. Pulses changed earlier in the round count with their new values, so the order
      // of j matters.
      std::vector<Vec2> target = extract::residual_velocity(seg, others);
      auto err_of = [&](const LognormalStroke& p) {
        double acc = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          auto w = p.velocity_at(seg.time_at(i));
          const double dx = target[i].x - w.x, dy = target[i].y - w.y;
          acc += dx * dx + dy * dy;
        }
        return acc;
      };
      LognormalStroke p = pulses[j];
      double cur = err_of(p);
      for (int coord = 0; coord < 6; ++coord) {
        // The plus step goes first, and a strict improvement skips the minus step. The next
        // coordinate starts from the improved pulse, and equal errors are rejected.
        for (double sign : {1.0, -1.0}) {
          LognormalStroke q = p;
          const double d = sign * s;
          if (coord == 0) q.D *= 1 + 0.08 * d;
          // The onset step is a tenth of the time from onset to mode, so quick pulses get small
          // shifts and slow ones larger shifts.
          if (coord == 1) q.t0 += 0.1 * d * std::exp(q.mu - q.sigma * q.sigma);
          if (coord == 2) q.mu += 0.08 * d;
          if (coord == 3) q.sigma = std::clamp(q.sigma * (1 + 0.1 * d), 0.05, 0.9);
          if (coord == 4) q.theta_start += 0.08 * d, q.theta_end += 0.08 * d;
          if (coord == 5) q.theta_end = q.theta_start + wrap(q.theta_end - q.theta_start + 0.08 * d);
          if (!(q.D > 0) || std::abs(q.theta_end - q.theta_start) > kPi) continue;
          const double eq = err_of(q);
          if (eq < cur) {
            p = q;
            cur = eq;
            break;
          }
        }
      }
      pulses[j] = p;
    }
    after_round(round, pulses);
  }
  return {pulses, converged};
}

TEST(Decomposition, RefusalsComeInTheirOrderWithTheirTexts) {
  auto capture = make_gesture(three_strokes());
  capture.version = 2;
  auto r = extract::decompose(capture);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AnalysisError{AnalysisError::Kind::Capture, capture::CaptureError::UnsupportedVersion}));
  EXPECT_EQ(r.error().display_text(), "Format de capture inconnu.");

  // 8000.5 ms of pen-down time passes validation but is not modelled.
  capture::SignatureCapture long_one{1, 1000, 400, "mouse", false, {}};
  for (int s = 0; s < 2; ++s) {
    auto& st = long_one.strokes.emplace_back();
    const double start = s * 5000.0, span = s == 0 ? 4000.0 : 4000.5;
    for (int i = 0; i <= 40; ++i) st.points.push_back({i * 10.0, s * 50.0 + (i % 2), start + span * i / 40, 0.5});
  }
  EXPECT_DOUBLE_EQ(long_one.summarize().pen_down_ms, 8000.5);
  r = extract::decompose(long_one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AnalysisError::Kind::TooLong);
  EXPECT_EQ(r.error().display_text(), "Tracé trop long pour être analysé comme une signature.");

  // Eight strokes of 20 ms: 5 samples each, too few to model.
  capture::SignatureCapture dots{1, 1000, 400, "touch", false, {}};
  for (int s = 0; s < 8; ++s) {
    auto& st = dots.strokes.emplace_back();
    for (int i = 0; i < 3; ++i) st.points.push_back({s * 40.0 + i * 5.0, 100.0, s * 100.0 + i * 10.0, 0.5});
  }
  ASSERT_TRUE(dots.validate());
  r = extract::decompose(dots);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AnalysisError::Kind::NoGesture);
  EXPECT_EQ(r.error().display_text(), "Le tracé ne contient aucun geste à modéliser.");
}

TEST(Decomposition, GeneratedGestureIsModelledWellAndCopiesItsCaptureFields) {
  auto strokes = three_strokes();
  // A dab of 20 ms: kept as a fit without pulses.
  strokes.push_back({700, 300, 2700, 2720, {{5, 2.69, -4.0, 0.3, 0, 0}}});
  const auto capture = make_gesture(strokes);
  ASSERT_TRUE(capture.validate());
  auto d = extract::decompose(capture);
  ASSERT_TRUE(d) << d.error().display_text();
  ASSERT_EQ(d->fits.size(), 4u);
  for (std::size_t f = 0; f < 3; ++f) {
    const auto& fit = d->fits[f];
    EXPECT_FALSE(fit.pulses.empty());
    EXPECT_TRUE(fit.converged);
    // Extraction stops below 2 % of unexplained energy and refinement never
    // raises the error: at least 10 log10(50) dB of velocity quality.
    EXPECT_GE(fit.quality[1], 16.98) << f;
    EXPECT_GE(fit.quality[0], 12.0) << f;
    EXPECT_EQ(fit.quality, reconstruct::quality_of(reconstruct::energies(fit.segment, fit.pulses)));
  }
  // A stroke too short to model still takes its place in fits, so here fits and strokes match by
  // index.
  EXPECT_TRUE(d->fits[3].pulses.empty());
  EXPECT_EQ(d->fits[3].quality, (extract::Quality{120, 120, 120}));
  EXPECT_EQ(d->quality, reconstruct::pooled_quality(d->fits));
  EXPECT_GE(d->quality[1], 16.98);
  EXPECT_EQ(d->pointer_type, "pen");
  EXPECT_EQ(d->surface_width, 1000.0);
  EXPECT_EQ(d->surface_height, 400.0);
  EXPECT_FALSE(d->has_pressure);

  // The drawn-back gesture is itself a valid capture.
  EXPECT_TRUE(reconstruct::to_capture(*d).validate());
  // Same input, same model.
  EXPECT_EQ(*extract::decompose(capture), *d);
}

TEST(SegmentFit, MatchesThePlainFitBitForBitAndRefinementNeverRaisesTheError) {
  const auto capture = make_gesture(three_strokes());
  for (const auto& seg : kinematics::profile(capture, extract::kModelStep)) {
    std::vector<double> errors;
    auto plain = plain_fit(seg, [&](int, const Pulses& ps) { errors.push_back(velocity_error(seg, ps)); });
    auto fit = extract::fit_segment(seg);
    EXPECT_EQ(fit.pulses, plain.pulses);
    EXPECT_EQ(fit.converged, plain.converged);
    // One error after extraction and one after each of ten rounds; a segment without pulses would
    // give just the first. The slack below covers rounding, since refinement sums its errors in
    // another way than velocity_error.
    ASSERT_EQ(errors.size(), 11u);
    for (std::size_t r = 1; r < errors.size(); ++r) EXPECT_LE(errors[r], errors[r - 1] * (1 + 1e-12)) << r;
    EXPECT_LT(errors.back(), errors.front());
  }
}

TEST(SegmentFit, StopsAtTheCapUnconvergedAndDecomposeRefusesIt) {
  // Forty small quick pulses along one stroke of 4 s, each turning its own
  // way: more than the cap can explain within 2 % of the energy.
  PulsedStroke busy{100, 200, 0, 4000, {}};
  for (int i = 0; i < 40; ++i) {
    const double a = 0.7 * i;
    busy.pulses.push_back({30.0 + 10 * (i % 3), 0.095 * i, -2.3, 0.2 + 0.02 * (i % 4), a, a + (i % 2 ? 1.2 : -1.0)});
  }
  const auto capture = make_gesture({busy});
  const auto segs = kinematics::profile(capture, extract::kModelStep);
  ASSERT_EQ(segs.size(), 1u);
  auto fit = extract::fit_segment(segs[0]);
  EXPECT_EQ(fit.pulses.size(), extract::kMaxPulses);
  EXPECT_FALSE(fit.converged);
  auto r = extract::decompose(capture);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AnalysisError::Kind::Unconverged);
  EXPECT_NE(r.error().display_text(), AnalysisError{AnalysisError::Kind::NoGesture}.display_text());
}

TEST(SegmentFit, OfEqualResidualPeaksTheLastIsModelledFirst) {
  // Two copies of one pulse's velocity, 100 samples apart: equal peaks.
  const LognormalStroke pulse{80, 0.0, -1.8, 0.25, 0.3, 0.3};
  ProfileSegment seg;
  seg.dt = extract::kModelStep;
  for (std::size_t i = 0; i < 200; ++i) {
    // The index restarts at 100, which repeats the pulse 0.5 s later. Its mode is at exp(-1.8 -
    // 0.0625), about 0.155 s, so the peaks sit near samples 31 and 131, clear of the edges.
    const Vec2 v = pulse.velocity_at(seg.dt * static_cast<double>(i % 100));
    seg.velocity.push_back(v);
    seg.speed.push_back(std::hypot(v.x, v.y));
    seg.positions.push_back({});
  }
  auto fit = extract::fit_segment(seg);
  ASSERT_GE(fit.pulses.size(), 2u);
  EXPECT_GT(fit.pulses[0].t0, 0.4);
  EXPECT_LT(fit.pulses[1].t0, 0.1);
}

// With no motion the total energy is 0 and a share of it would be 0 / 0, so this pins the result:
// no pulses, yet converged.
TEST(SegmentFit, StillSegmentsGetNoPulses) {
  ProfileSegment still;
  still.dt = extract::kModelStep;
  still.velocity.assign(50, {});
  still.speed.assign(50, 0.0);
  auto fit = extract::fit_segment(still);
  EXPECT_TRUE(fit.pulses.empty());
  EXPECT_TRUE(fit.converged);
}

TEST(SegmentFit, ResidualAndTargetHelpers) {
  ProfileSegment seg;
  seg.dt = 0.01;
  seg.velocity = {{1, 2}, {3, 4}, {5, 6}};
  EXPECT_EQ(extract::residual_velocity(seg, {}), seg.velocity);
  const LognormalStroke p{10, -0.1, -1.5, 0.3, 0, 0};
  auto r = extract::residual_velocity(seg, {p, p});
  for (std::size_t i = 0; i < 3; ++i) {
    const Vec2 w = p.velocity_at(seg.time_at(i));
    EXPECT_DOUBLE_EQ(r[i].x, seg.velocity[i].x - (w.x + w.x));
  }
  const Pulses list = {{1, 0, 0, 0.1, 0, 0}, {2, 0, 0, 0.1, 0, 0}, {3, 0, 0, 0.1, 0, 0}};
  EXPECT_EQ(extract::target_for(list, 1), (Pulses{list[0], list[2]}));
  // An index past the end removes nothing.
  EXPECT_EQ(extract::target_for(list, 5), list);
}

}  // namespace
