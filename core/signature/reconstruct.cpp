/*
 * Integrates fitted pulses back into pen paths, and measures those paths against the observed
 * samples. For drawing, to_capture first picks one decimation step for the whole gesture, then
 * synthesize_stroke integrates each fit through trajectory and thins the result. For measuring,
 * energies compares the same trajectory with the segment sample by sample, and figure turns the
 * sums into decibels. A fit without pulses passes through the drawing path with its recorded
 * points and is left out of the pooled figures.
 */
#include "core/signature/reconstruct.hpp"

#include <algorithm>
#include <cmath>

namespace velk_core::signature::reconstruct {
namespace {

using kinematics::Vec2;
using lognormal::LognormalStroke;

constexpr double kMaxFigureDb = 120.0;
constexpr double kReconstructedPressure = 0.5;

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

double squared(double x, double y) { return x * x + y * y; }

// Points `synthesize_stroke` keeps from n samples at decimation `step`.
std::size_t kept_count(std::size_t n, std::size_t step) {
  if (n == 0) return 0;
  // Counts the multiples of step below n, plus the last sample when it is not one of them. With n
  // = 10 and step = 4, samples 0, 4, 8 and 9 make 4. It must match the filter in
  // synthesize_stroke, and step must be at least 1.
  return (n + step - 1) / step + ((n - 1) % step != 0 ? 1 : 0);
}

std::size_t point_count(const extract::SegmentFit& fit, std::size_t step) {
  return fit.pulses.empty() ? fit.segment.points.size() : kept_count(fit.segment.speed.size(), step);
}

}  // namespace

std::vector<Vec2> trajectory(const kinematics::ProfileSegment& seg, const std::vector<LognormalStroke>& pulses) {
  if (pulses.empty()) return seg.positions;
  if (seg.positions.empty()) return {};
  const std::size_t n = std::max<std::size_t>(seg.speed.size(), 1);
  std::vector<Vec2> out;
  out.reserve(n);
  out.push_back(seg.positions[0]);
  Vec2 before = lognormal::velocity_sum(pulses, seg.time_at(0));
  for (std::size_t i = 1; i < n; ++i) {
    const Vec2 now = lognormal::velocity_sum(pulses, seg.time_at(i));
    const Vec2& p = out.back();
    out.push_back({p.x + seg.dt * (before.x + now.x) / 2.0, p.y + seg.dt * (before.y + now.y) / 2.0});
    // Carried over so that each sample's pulse sum is evaluated once, though it serves two
    // trapezoids.
    before = now;
  }
  return out;
}

Energies energies(const kinematics::ProfileSegment& seg, const std::vector<LognormalStroke>& pulses) {
  Vec2 mean;
  if (!seg.positions.empty()) {
    for (const Vec2& p : seg.positions) {
      mean.x += p.x;
      mean.y += p.y;
    }
    mean.x /= static_cast<double>(seg.positions.size());
    mean.y /= static_cast<double>(seg.positions.size());
  }
  const std::vector<Vec2> model = trajectory(seg, pulses);
  const std::size_t m = std::min({model.size(), seg.positions.size(), seg.velocity.size()});
  Energies e{};
  for (std::size_t i = 0; i < m; ++i) {
    const Vec2& v = seg.velocity[i];
    const Vec2 w = lognormal::velocity_sum(pulses, seg.time_at(i));
    const double observed_speed = std::hypot(v.x, v.y);
    const double model_speed = std::hypot(w.x, w.y);
    const Vec2& p = seg.positions[i];
    e[0] += observed_speed * observed_speed;
    // Compares lengths only, while e[3] also sees direction: an observed (3, 4) against a modelled
    // (5, 0) adds 0 here and 20 there.
    e[1] += (observed_speed - model_speed) * (observed_speed - model_speed);
    e[2] += squared(v.x, v.y);
    e[3] += squared(v.x - w.x, v.y - w.y);
    e[4] += squared(p.x - mean.x, p.y - mean.y);
    e[5] += squared(p.x - model[i].x, p.y - model[i].y);
  }
  return e;
}

double figure(double signal, double error) {
  // Tested before the error, so a segment without movement scores 0 even when its error is 0 too.
  // Otherwise a signal of 100 over an error of 1 gives 20 dB.
  if (!positive_finite(signal)) return 0.0;
  if (!positive_finite(error)) return kMaxFigureDb;
  return std::clamp(10.0 * std::log10(signal / error), -kMaxFigureDb, kMaxFigureDb);
}

extract::Quality quality_of(const Energies& e) {
  return {figure(e[0], e[1]), figure(e[2], e[3]), figure(e[4], e[5])};
}

extract::Quality pooled_quality(const std::vector<extract::SegmentFit>& fits) {
  Energies sum{};
  bool any = false;
  for (const auto& fit : fits) {
    // Without pulses, trajectory returns the observed positions, so such a fit would add signal
    // with no trajectory error and raise the pooled figure.
    if (fit.pulses.empty()) continue;
    any = true;
    const Energies e = energies(fit.segment, fit.pulses);
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += e[k];
  }
  if (!any) return {0.0, 0.0, 0.0};
  return quality_of(sum);
}

capture::SignatureStroke synthesize_stroke(const extract::SegmentFit& fit, std::size_t step) {
  if (fit.pulses.empty()) return {fit.segment.points};
  step = std::max<std::size_t>(step, 1);
  const std::vector<Vec2> path = trajectory(fit.segment, fit.pulses);
  capture::SignatureStroke out;
  out.points.reserve(kept_count(path.size(), step));
  for (std::size_t j = 0; j < path.size(); ++j) {
    if (j % step != 0 && j + 1 != path.size()) continue;
    out.points.push_back({path[j].x, path[j].y, fit.segment.time_at(j) * 1000.0, kReconstructedPressure});
  }
  return out;
}

capture::SignatureCapture to_capture(const extract::Decomposition& d) {
  std::size_t largest = 0;
  for (const auto& fit : d.fits) largest = std::max(largest, fit.segment.speed.size());
  std::size_t step = 1;
  if (largest >= 2) {
    // Takes the smallest step whose total fits the limit. A single fitted segment of 24001 samples
    // keeps 8001 points at step 3, one too many, and 6001 at step 4. The search ends at the
    // largest sample count, where a modelled stroke is down to its first and last samples and a
    // longer step would remove nothing more.
    for (;;) {
      std::size_t total = 0;
      for (const auto& fit : d.fits) total += point_count(fit, step);
      if (total <= kMaxCapturePoints) break;
      if (++step >= largest) {
        step = largest;
        break;
      }
    }
  }
  capture::SignatureCapture out{1, d.surface_width, d.surface_height, d.pointer_type, false, {}};
  out.strokes.reserve(d.fits.size());
  for (const auto& fit : d.fits) out.strokes.push_back(synthesize_stroke(fit, step));
  return out;
}

}  // namespace velk_core::signature::reconstruct
