#include "core/signature/extract.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/signature/estimate.hpp"
#include "core/signature/reconstruct.hpp"

namespace velk_core::signature::extract {
namespace {

using kinematics::ProfileSegment;
using kinematics::Vec2;
using lognormal::LognormalStroke;

// A segment shorter than this, or never faster than kMinPeakSpeed units per
// second, is a dot or a tremor: it is rebuilt from its points, not modelled.
constexpr std::size_t kMinSamples = 6;
constexpr double kMinPeakSpeed = 1.0;
// The extraction stops once the unexplained energy falls below this share of
// the observed one, or the unexplained peak below this share of the top speed.
constexpr double kResidualEnergyShare = 0.02;
constexpr double kResidualPeakShare = 0.01;

constexpr int kRefinementRounds = 10;
// Relative or absolute sizes of the trial moves in the first round; each
// round halves them.
constexpr double kAmplitudeMove = 0.08;
constexpr double kTimeMove = 0.1;  // share of the delay to the speed peak
constexpr double kDelayMove = 0.08;
constexpr double kSigmaMove = 0.1;
constexpr double kAngleMove = 0.08;

constexpr double kPi = std::numbers::pi;
constexpr double kAllGood = 120.0;

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }
double squared(const Vec2& v) { return v.x * v.x + v.y * v.y; }

// Brings an angle difference into (-pi, pi]; 0 for a non-finite one. Angles
// here come from atan2 plus small moves, so the loops turn at most a few
// times; a huge value is reduced first so that they always end.
double wrap(double a) {
  if (!std::isfinite(a)) return 0.0;
  if (std::abs(a) > 64.0 * kPi) a = std::remainder(a, 2.0 * kPi);
  while (a > kPi) a -= 2.0 * kPi;
  while (a <= -kPi) a += 2.0 * kPi;
  return a;
}

bool shaped(const LognormalStroke& p) {
  return std::isfinite(p.t0) && std::isfinite(p.mu) && std::isfinite(p.sigma) && std::isfinite(p.theta_start) &&
         std::isfinite(p.theta_end) && p.sigma >= lognormal::kMinSigma && p.sigma <= lognormal::kMaxSigma &&
         std::abs(p.theta_end - p.theta_start) <= kPi;
}

bool valid_move(const LognormalStroke& p) { return std::isfinite(p.D) && p.D > 0.0 && shaped(p); }

// A pulse's velocity at every sample of the segment. The fit keeps one such
// list per pulse, so that a trial move re-evaluates only the moved pulse;
// sums are still taken over the pulses in list order, so the results are
// those of evaluating every pulse at every sample.
std::vector<Vec2> sampled(const LognormalStroke& p, const ProfileSegment& seg) {
  std::vector<Vec2> v(seg.velocity.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = p.velocity_at(seg.time_at(i));
  return v;
}

// Sample index of a time, rounded half away from zero and kept in the list.
std::size_t sample_at(double t, const ProfileSegment& seg, std::size_t n) {
  const double i = std::round((t - seg.t0) / seg.dt);
  if (!(i > 0.0)) return 0;
  return i >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(i);
}

// Start and end directions of a candidate from the residual around its
// half-height points.
void set_directions(LognormalStroke& c, const std::vector<Vec2>& residual, const ProfileSegment& seg) {
  c.theta_start = c.theta_end = 0.0;
  if (residual.empty()) return;
  const double m = std::exp(c.mu - c.sigma * c.sigma);
  const Vec2& rs = residual[sample_at(c.t0 + m * std::exp(-lognormal::kHalfHeight * c.sigma), seg, residual.size())];
  const Vec2& re = residual[sample_at(c.t0 + m * std::exp(lognormal::kHalfHeight * c.sigma), seg, residual.size())];
  c.theta_start = squared(rs) > 0.0 ? std::atan2(rs.y, rs.x) : 0.0;
  c.theta_end = squared(re) > 0.0 ? std::atan2(re.y, re.x) : c.theta_start;
  c.theta_end = c.theta_start + wrap(c.theta_end - c.theta_start);
}

struct Pulse {
  LognormalStroke p;
  std::vector<Vec2> v;  // sampled(p)
};

// Sum of the pulses' velocities at each sample, in list order, leaving out
// the pulse at `skip`.
std::vector<Vec2> summed(const std::vector<Pulse>& pulses, std::size_t n, std::size_t skip = SIZE_MAX) {
  std::vector<Vec2> sum(n);
  for (std::size_t j = 0; j < pulses.size(); ++j) {
    if (j == skip) continue;
    for (std::size_t i = 0; i < n; ++i) {
      sum[i].x += pulses[j].v[i].x;
      sum[i].y += pulses[j].v[i].y;
    }
  }
  return sum;
}

double error_against(const std::vector<Vec2>& target, const std::vector<Vec2>& v) {
  double e = 0.0;
  for (std::size_t i = 0; i < target.size(); ++i) e += squared({target[i].x - v[i].x, target[i].y - v[i].y});
  return e;
}

LognormalStroke moved(LognormalStroke p, int coordinate, double step) {
  switch (coordinate) {
    case 0:
      p.D *= 1.0 + kAmplitudeMove * step;
      break;
    case 1:
      p.t0 += kTimeMove * step * std::exp(p.mu - p.sigma * p.sigma);
      break;
    case 2:
      p.mu += kDelayMove * step;
      break;
    case 3:
      p.sigma = std::clamp(p.sigma * (1.0 + kSigmaMove * step), lognormal::kMinSigma, lognormal::kMaxSigma);
      break;
    case 4:
      p.theta_start += kAngleMove * step;
      p.theta_end += kAngleMove * step;
      break;
    default:
      p.theta_end = p.theta_start + wrap(p.theta_end - p.theta_start + kAngleMove * step);
      break;
  }
  return p;
}

// Coordinate search: each pulse in turn is polished against what the others
// leave unexplained; only strict improvements are kept, so the total error
// never rises.
void refine(std::vector<Pulse>& pulses, const ProfileSegment& seg) {
  const std::size_t n = seg.velocity.size();
  double scale = 1.0;
  for (int round = 0; round < kRefinementRounds; ++round, scale /= 2.0) {
    for (std::size_t j = 0; j < pulses.size(); ++j) {
      std::vector<Vec2> target = summed(pulses, n, j);
      for (std::size_t i = 0; i < n; ++i) target[i] = {seg.velocity[i].x - target[i].x, seg.velocity[i].y - target[i].y};
      Pulse& cur = pulses[j];
      double e_cur = error_against(target, cur.v);
      for (int coordinate = 0; coordinate < 6; ++coordinate) {
        for (double sign : {1.0, -1.0}) {
          const LognormalStroke trial = moved(cur.p, coordinate, sign * scale);
          if (!valid_move(trial)) continue;
          std::vector<Vec2> v = sampled(trial, seg);
          const double e = error_against(target, v);
          if (e < e_cur) {
            cur = {trial, std::move(v)};
            e_cur = e;
            break;
          }
        }
      }
    }
  }
}

}  // namespace

std::string_view AnalysisError::display_text() const {
  switch (kind) {
    case Kind::Capture:
      return capture::display_text(capture);
    case Kind::NoGesture:
      return "Le tracé ne contient aucun geste à modéliser.";
    case Kind::TooLong:
      return "Tracé trop long pour être analysé comme une signature.";
    case Kind::Unconverged:
      return "Tracé trop complexe pour être modélisé fidèlement comme une signature.";
  }
  return {};
}

std::vector<Vec2> residual_velocity(const ProfileSegment& seg, const std::vector<LognormalStroke>& pulses) {
  std::vector<Vec2> out = seg.velocity;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Vec2 sum = lognormal::velocity_sum(pulses, seg.time_at(i));
    out[i] = {out[i].x - sum.x, out[i].y - sum.y};
  }
  return out;
}

std::vector<LognormalStroke> target_for(const std::vector<LognormalStroke>& pulses, std::size_t index) {
  std::vector<LognormalStroke> out;
  out.reserve(pulses.size());
  for (std::size_t j = 0; j < pulses.size(); ++j) {
    if (j != index) out.push_back(pulses[j]);
  }
  return out;
}

SegmentPulses fit_segment(const ProfileSegment& seg) {
  const std::size_t n = seg.velocity.size();
  double e_total = 0.0;
  for (const Vec2& v : seg.velocity) e_total += squared(v);
  if (!positive_finite(e_total)) return {};

  double top_speed = 0.0;
  for (double s : seg.speed) top_speed = std::max(top_speed, s);

  std::vector<Pulse> pulses;
  bool converged = true;
  double e = e_total;
  std::size_t iterations = 0;
  std::vector<double> rs(n);
  for (;;) {
    if (e / e_total < kResidualEnergyShare) break;
    const std::vector<Vec2> sum = summed(pulses, n);
    std::vector<Vec2> residual(n);
    for (std::size_t i = 0; i < n; ++i) {
      residual[i] = {seg.velocity[i].x - sum[i].x, seg.velocity[i].y - sum[i].y};
      rs[i] = std::hypot(residual[i].x, residual[i].y);
    }
    ++iterations;

    std::size_t k = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isfinite(rs[i]) && (k == n || rs[i] >= rs[k])) k = i;
    }
    if (k == n || rs[k] < kResidualPeakShare * top_speed) break;

    auto candidate = estimate::shape_from_peak(seg, rs, k);
    if (!candidate) break;
    candidate->D = estimate::best_amplitude(*candidate, seg, rs);
    if (!positive_finite(candidate->D)) break;
    set_directions(*candidate, residual, seg);
    if (!shaped(*candidate)) break;

    Pulse added{*candidate, sampled(*candidate, seg)};
    double e_new = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      e_new += squared({seg.velocity[i].x - (sum[i].x + added.v[i].x), seg.velocity[i].y - (sum[i].y + added.v[i].y)});
    }
    // Written so that a NaN error also drops the pulse.
    if (!(e_new < e)) break;
    pulses.push_back(std::move(added));
    e = e_new;
    if (iterations == kMaxPulses) {
      // Stopped by the cap; a last pulse that also met the energy rule still
      // leaves the fit converged.
      converged = e / e_total < kResidualEnergyShare;
      break;
    }
  }

  if (!pulses.empty()) refine(pulses, seg);
  SegmentPulses out;
  out.converged = converged;
  out.pulses.reserve(pulses.size());
  for (auto& p : pulses) out.pulses.push_back(p.p);
  return out;
}

Result<Decomposition, AnalysisError> decompose(const capture::SignatureCapture& capture) {
  if (auto checked = capture.validate(); !checked) return err(AnalysisError{AnalysisError::Kind::Capture, checked.error()});
  if (capture.summarize().pen_down_ms > kMaxPenDownMs) return err(AnalysisError{AnalysisError::Kind::TooLong});

  Decomposition d;
  d.pointer_type = capture.pointer_type;
  d.surface_width = capture.surface_width;
  d.surface_height = capture.surface_height;
  d.has_pressure = capture.has_pressure;
  for (auto& seg : kinematics::profile(capture, kModelStep)) {
    SegmentFit& fit = d.fits.emplace_back();
    fit.segment = std::move(seg);
    fit.quality = {kAllGood, kAllGood, kAllGood};
    double top_speed = 0.0;
    for (double s : fit.segment.speed) top_speed = std::max(top_speed, s);
    if (fit.segment.speed.size() < kMinSamples || top_speed <= kMinPeakSpeed) continue;
    SegmentPulses found = fit_segment(fit.segment);
    fit.pulses = std::move(found.pulses);
    fit.converged = found.converged;
    if (!fit.pulses.empty()) fit.quality = reconstruct::quality_of(reconstruct::energies(fit.segment, fit.pulses));
  }
  const bool any = std::any_of(d.fits.begin(), d.fits.end(), [](const auto& f) { return !f.pulses.empty(); });
  if (!any) return err(AnalysisError{AnalysisError::Kind::NoGesture});
  if (std::any_of(d.fits.begin(), d.fits.end(), [](const auto& f) { return !f.converged; }))
    return err(AnalysisError{AnalysisError::Kind::Unconverged});
  d.quality = reconstruct::pooled_quality(d.fits);
  return d;
}

}  // namespace velk_core::signature::extract
