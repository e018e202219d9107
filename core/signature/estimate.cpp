#include "core/signature/estimate.hpp"

#include <algorithm>
#include <cmath>

namespace velk_core::signature::estimate {
namespace {

using lognormal::LognormalStroke;

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Half-height ratios are clamped so that a crossing found far below or near
// the peak still gives a finite width factor.
constexpr double kMinHeightRatio = 0.001;
constexpr double kMaxHeightRatio = 0.9;
constexpr int kBisectionSteps = 60;

// Width factor in log time for a crossing at q times the peak height.
double width_factor(double q) {
  if (!std::isfinite(q)) return lognormal::kHalfHeight;
  return std::sqrt(-2.0 * std::log(std::clamp(q, kMinHeightRatio, kMaxHeightRatio)));
}

}  // namespace

Crossing crossing(std::span<const double> speeds, std::size_t peak, Direction direction, double start, double step,
                  double level) {
  auto time = [&](std::size_t i) { return start + step * static_cast<double>(i); };
  if (peak >= speeds.size()) return {time(peak), 0.0};
  std::size_t prev = peak;
  std::optional<Crossing> found;
  // Visits candidate c; true once the profile has fallen to the level.
  auto visit = [&](std::size_t c) {
    if (speeds[c] > level) {
      prev = c;
      return false;
    }
    const double sp = speeds[prev];
    const double sc = speeds[c];
    const double f = sp - sc > 0.0 ? std::clamp((sp - level) / (sp - sc), 0.0, 1.0) : 1.0;
    found = Crossing{time(prev) + (time(c) - time(prev)) * f, level};
    return true;
  };
  if (direction == Direction::Later) {
    for (std::size_t c = peak + 1; c < speeds.size() && !visit(c); ++c) {
    }
  } else {
    for (std::size_t c = peak; c-- > 0 && !visit(c);) {
    }
  }
  if (found) return *found;
  return {time(prev), speeds[prev]};
}

std::optional<LognormalStroke> shape_from_peak(const kinematics::ProfileSegment& seg, std::span<const double> speeds,
                                               std::size_t k) {
  const std::size_t n = speeds.size();
  if (!(k > 0 && k + 1 < n)) return std::nullopt;
  double a = speeds[k];
  if (!positive_finite(a)) return std::nullopt;

  const double level = a / 2.0;
  const Crossing left = crossing(speeds, k, Direction::Earlier, seg.t0, seg.dt, level);
  const Crossing right = crossing(speeds, k, Direction::Later, seg.t0, seg.dt, level);

  // The sampled maximum sits up to half a step off the true one; a parabola
  // through the three samples places it better.
  double tp = seg.time_at(k);
  const double l = speeds[k - 1];
  const double r = speeds[k + 1];
  const double c = l - 2.0 * a + r;
  if (std::isfinite(c) && c < 0.0) {
    const double delta = std::clamp(0.5 * (l - r) / c, -0.5, 0.5);
    const double t_candidate = tp + seg.dt * delta;
    const double a_candidate = a - 0.25 * (l - r) * delta;
    if (std::isfinite(t_candidate) && positive_finite(a_candidate)) {
      tp = t_candidate;
      a = a_candidate;
    }
  }
  if (!(left.time < tp && tp < right.time)) return std::nullopt;

  const double kl = width_factor(left.level / a);
  const double kr = width_factor(right.level / a);
  const double dl = tp - left.time;
  const double dr = right.time - tp;
  if (!positive_finite(dl) || !positive_finite(dr)) return std::nullopt;
  const double rho = dr / dl;

  // The right-to-left width ratio of a lognormal grows with sigma; find the
  // sigma that gives the observed ratio.
  auto g = [&](double s) { return (std::exp(kr * s) - 1.0) / (1.0 - std::exp(-kl * s)); };
  double s;
  if (g(lognormal::kMinSigma) >= rho) {
    s = lognormal::kMinSigma;
  } else if (g(lognormal::kMaxSigma) <= rho) {
    s = lognormal::kMaxSigma;
  } else {
    double lo = lognormal::kMinSigma, hi = lognormal::kMaxSigma;
    for (int i = 0; i < kBisectionSteps; ++i) {
      const double mid = (lo + hi) / 2.0;
      (g(mid) < rho ? lo : hi) = mid;
    }
    s = (lo + hi) / 2.0;
  }
  if (!std::isfinite(s)) return std::nullopt;

  const double e = std::exp(kr * s) - 1.0;
  const double m = dr / e;  // delay from the pulse's onset to its speed peak
  if (!positive_finite(e) || !positive_finite(m)) return std::nullopt;
  return LognormalStroke{1.0, tp - m, s * s + std::log(m), s, 0.0, 0.0};
}

double best_amplitude(const LognormalStroke& pulse, const kinematics::ProfileSegment& seg,
                      std::span<const double> speeds) {
  if (!std::isfinite(pulse.t0) || !std::isfinite(pulse.mu) || !std::isfinite(pulse.sigma) ||
      !std::isfinite(pulse.theta_start) || !std::isfinite(pulse.theta_end) || !(pulse.sigma > 0.0))
    return 0.0;
  double num = 0.0, den = 0.0;
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    const double x = seg.time_at(i) - pulse.t0;
    if (!positive_finite(x)) continue;
    const double z = (std::log(x) - pulse.mu) / pulse.sigma;
    const double phi = std::exp(-z * z / 2.0) / (pulse.sigma * lognormal::kSqrt2Pi * x);
    if (!std::isfinite(phi)) continue;
    num += phi * speeds[i];
    den += phi * phi;
  }
  return den > 0.0 ? num / den : 0.0;
}

}  // namespace velk_core::signature::estimate
