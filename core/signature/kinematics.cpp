#include "core/signature/kinematics.hpp"

#include <algorithm>
#include <cmath>

namespace velk_core::signature::kinematics {
namespace {

using capture::SignaturePoint;
using capture::SignatureStroke;

// Smoothing width in seconds (53/4800 s, about 11 ms): wide enough to remove
// the jitter of finger and mouse sampling, narrow enough to keep the speed
// peaks of quick hooks.
constexpr double kSmoothingSeconds = 0.011041666666666667;
constexpr double kMinSigmaSamples = 0.5;
constexpr double kKernelRadiusInSigmas = 3.0;
// A guard against absurd steps only: a validated gesture at the modelling
// step of 5 ms has at most 24001 samples per stroke.
constexpr double kMaxSamples = 4'000'000.0;
constexpr double kMaxKernelRadius = 1'000'000.0;

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Linear interpolation on the recorded points at each grid time. The first
// pair reaching a target can only move forwards as targets grow, so the walk
// resumes where the previous sample found its pair.
std::vector<Vec2> resample(const std::vector<SignaturePoint>& pts, std::size_t n, double t0, double dt) {
  std::vector<Vec2> out;
  out.reserve(n);
  std::size_t pair = 1;  // index of b in the pair (a, b)
  for (std::size_t k = 0; k < n; ++k) {
    const double target = (t0 + static_cast<double>(k) * dt) * 1000.0;
    while (pair < pts.size() && !(pts[pair].t >= target)) ++pair;
    if (pair >= pts.size()) {
      out.push_back({pts.back().x, pts.back().y});
      continue;
    }
    const SignaturePoint& a = pts[pair - 1];
    const SignaturePoint& b = pts[pair];
    const double step = b.t - a.t;
    const double f = step > 0.0 ? std::clamp((target - a.t) / step, 0.0, 1.0) : 1.0;
    out.push_back({a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f});
  }
  return out;
}

}  // namespace

std::vector<double> gaussian_kernel(double s) {
  if (!positive_finite(s)) return {1.0};
  const auto r = static_cast<std::size_t>(std::clamp(std::ceil(kKernelRadiusInSigmas * s), 1.0, kMaxKernelRadius));
  std::vector<double> w(2 * r + 1);
  double sum = 0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double u = (static_cast<double>(i) - static_cast<double>(r)) / s;
    w[i] = std::exp(-0.5 * u * u);
    sum += w[i];
  }
  if (!(sum > 0.0)) return {1.0};
  for (double& v : w) v /= sum;
  return w;
}

std::vector<Vec2> smooth(const std::vector<Vec2>& in, const std::vector<double>& kernel) {
  const std::size_t n = in.size();
  const std::size_t k_len = kernel.size();
  const std::size_t half = k_len / 2;
  std::vector<Vec2> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    double sx = 0.0, sy = 0.0, used = 0.0;
    // Taps whose source index j + k - half lies in [0, n).
    const std::size_t k_first = j < half ? half - j : 0;
    const std::size_t k_end = std::min(k_len, n + half - j);
    for (std::size_t k = k_first; k < k_end; ++k) {
      const Vec2& p = in[j + k - half];
      sx += kernel[k] * p.x;
      sy += kernel[k] * p.y;
      used += kernel[k];
    }
    out[j] = used > 0.0 ? Vec2{sx / used, sy / used} : in[j];
  }
  return out;
}

std::vector<Vec2> differentiate(const std::vector<Vec2>& p, double dt) {
  const std::size_t n = p.size();
  std::vector<Vec2> v(n);
  if (n < 2 || !positive_finite(dt)) return v;
  v[0] = {(p[1].x - p[0].x) / dt, (p[1].y - p[0].y) / dt};
  v[n - 1] = {(p[n - 1].x - p[n - 2].x) / dt, (p[n - 1].y - p[n - 2].y) / dt};
  for (std::size_t i = 1; i + 1 < n; ++i) {
    v[i] = {(p[i + 1].x - p[i - 1].x) / (2.0 * dt), (p[i + 1].y - p[i - 1].y) / (2.0 * dt)};
  }
  return v;
}

std::optional<ProfileSegment> segment_profile(const SignatureStroke& stroke, double dt) {
  const auto& pts = stroke.points;
  if (pts.empty() || !positive_finite(dt)) return std::nullopt;
  const double t0 = pts.front().t / 1000.0;
  const double span = pts.back().t / 1000.0 - t0;
  if (!std::isfinite(span) || span < 0.0) return std::nullopt;
  const double count = std::floor(span / dt) + 1.0;
  if (!(count <= kMaxSamples)) return std::nullopt;
  const auto n = static_cast<std::size_t>(count);

  ProfileSegment seg;
  seg.positions = smooth(resample(pts, n, t0, dt), gaussian_kernel(std::max(kSmoothingSeconds / dt, kMinSigmaSamples)));
  seg.velocity = differentiate(seg.positions, dt);
  seg.speed.reserve(n);
  for (const Vec2& v : seg.velocity) seg.speed.push_back(std::hypot(v.x, v.y));
  seg.points = pts;
  seg.t0 = t0;
  seg.dt = dt;
  return seg;
}

std::vector<ProfileSegment> profile(const capture::SignatureCapture& capture, double dt) {
  std::vector<ProfileSegment> out;
  for (const auto& stroke : capture.strokes) {
    if (auto seg = segment_profile(stroke, dt)) out.push_back(std::move(*seg));
  }
  return out;
}

}  // namespace velk_core::signature::kinematics
