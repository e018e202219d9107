#include "core/signature/raster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>

namespace velk_core::signature::raster {

namespace {

using capture::SignaturePoint;
using capture::SignatureStroke;

constexpr double kTwoPow53 = 9007199254740992.0;
// Narrowest half-width a line is drawn with, in pixels, so that a tiny mask
// or a very fast stroke still leaves a visible trace.
constexpr double kMinHalfWidthPx = 0.6;
// Share of the width a stroke loses at the fastest pace allowed.
constexpr double kSpeedThinning = 0.22;
// Pairs of points over which the width noise goes from one value to the next.
constexpr std::uint64_t kJitterPeriodPairs = 6;
// Pairs on either side of a pair whose paces smooth its own.
constexpr std::size_t kPaceWindowPairs = 3;
constexpr int kJitterSeedRotation = 17;

double clamp_unit(double v) { return std::clamp(v, 0.0, 1.0); }

// Pen speed from a to b, when the time step is a positive finite number and
// the distance finite.
std::optional<double> pace(const SignaturePoint& a, const SignaturePoint& b) {
  const double dt = b.t - a.t;
  const double distance = std::hypot(b.x - a.x, b.y - a.y);
  if (!(std::isfinite(dt) && dt > 0.0) || !std::isfinite(distance)) return std::nullopt;
  return distance / dt;
}

// A pixel bound: `v` clamped to 0 .. limit, `limit` when not finite.
std::uint32_t pixel_bound(double v, std::uint32_t limit) {
  if (!std::isfinite(v)) return limit;
  return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
}

// A side of the mask: rounded, at least 1, at most `cap`.
std::uint32_t mask_side(double v, std::uint32_t cap) {
  const double r = std::round(v);
  if (!std::isfinite(r) || r < 1.0) return 1;
  return r > cap ? cap : static_cast<std::uint32_t>(r);
}

struct Window {
  std::uint32_t begin = 0, end = 0;
};

// The pixels a segment from a to b of half-width r may touch along one axis.
Window window(double a, double b, double r, std::uint32_t limit) {
  Window w;
  w.begin = pixel_bound(std::floor(std::min(a, b) - (r + 1.0)), limit);
  w.end = std::max(w.begin, pixel_bound(std::ceil(std::max(a, b) + (r + 1.0)) + 1.0, limit));
  return w;
}

// Value noise over the pairs of all strokes: smooth within a stroke, a new
// random value every kJitterPeriodPairs pairs.
double width_noise(std::uint64_t pair, std::uint64_t stroke, std::uint64_t rotated_seed, double jitter) {
  const std::uint64_t key = pair | (stroke << 32);
  const std::uint64_t q = key / kJitterPeriodPairs;
  const double f = static_cast<double>(key % kJitterPeriodPairs) / static_cast<double>(kJitterPeriodPairs);
  const double u0 = noise(q ^ rotated_seed);
  const double u1 = noise((q + 1) ^ rotated_seed);
  return 1.0 + jitter * (u0 + f * f * (3.0 - 2.0 * f) * (u1 - u0) - 0.5);
}

struct Pixel {
  double x = 0.0, y = 0.0;
};

}  // namespace

bool InkMask::is_blank() const {
  return std::all_of(pixels.begin(), pixels.end(), [](std::uint8_t v) { return v == 0; });
}

double noise(std::uint64_t key) {
  std::uint64_t z = key * 0x9E3779B97F4A7C15ULL;
  z ^= z >> 29;
  z *= 0xBF58476D1CE4E5B9ULL;
  return static_cast<double>((z ^ (z >> 32)) >> 11) / kTwoPow53;
}

double median_pace(const std::vector<SignatureStroke>& strokes) {
  std::vector<double> paces;
  for (const auto& s : strokes) {
    for (std::size_t i = 1; i < s.points.size(); ++i) {
      if (auto p = pace(s.points[i - 1], s.points[i])) paces.push_back(*p);
    }
  }
  if (paces.empty()) return 0.0;
  // Paces are never NaN here, so the plain order is the total one.
  const auto middle = paces.begin() + static_cast<std::ptrdiff_t>(paces.size() / 2);
  std::nth_element(paces.begin(), middle, paces.end());
  return *middle;
}

std::vector<double> smoothed_paces(const SignatureStroke& stroke) {
  const auto& pts = stroke.points;
  if (pts.size() < 2) return {};
  const std::size_t pairs = pts.size() - 1;
  std::vector<std::optional<double>> moving(pairs);
  for (std::size_t i = 0; i < pairs; ++i) {
    auto p = pace(pts[i], pts[i + 1]);
    if (p && *p > 0.0) moving[i] = p;
  }
  std::vector<double> out(pairs, 0.0);
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::size_t lo = i >= kPaceWindowPairs ? i - kPaceWindowPairs : 0;
    const std::size_t hi = std::min(pairs - 1, i + kPaceWindowPairs);
    double sum = 0.0;
    std::size_t n = 0;
    for (std::size_t j = lo; j <= hi; ++j) {
      if (moving[j]) {
        sum += *moving[j];
        ++n;
      }
    }
    if (n > 0) out[i] = sum / static_cast<double>(n);
  }
  return out;
}

std::optional<InkMask> render_trace_mask(const capture::SignatureCapture& capture, const MaskStyle& style) {
  const bool any_point =
      std::any_of(capture.strokes.begin(), capture.strokes.end(), [](const auto& s) { return !s.points.empty(); });
  if (!any_point) return std::nullopt;
  const std::uint32_t side = std::min(style.size, kMaxMaskSide);
  if (side == 0) return std::nullopt;
  if (!std::isfinite(style.thickness) || !std::isfinite(style.margin)) return std::nullopt;

  // Geometry: the gesture's box padded by the margin, scaled so that its
  // longer side fills the mask.
  const capture::Bounds box = capture::bounds(capture.strokes);
  const double bw = box.max_x - box.min_x;
  const double bh = box.max_y - box.min_y;
  const double extent = std::fmax(std::fmax(bw, bh), 1.0);
  const double m = extent * clamp_unit(style.margin);
  const double padded_w = std::fmax(bw, 1.0) + 2.0 * m;
  const double padded_h = std::fmax(bh, 1.0) + 2.0 * m;
  const double k = side / std::fmax(padded_w, padded_h);
  if (!(std::isfinite(k) && k > 0.0)) return std::nullopt;

  InkMask mask;
  mask.width = mask_side(padded_w * k, side);
  mask.height = mask_side(padded_h * k, side);
  mask.pixels.assign(static_cast<std::size_t>(mask.width) * mask.height, 0);

  const double origin_x = box.min_x - m;
  const double origin_y = box.min_y - m;
  auto to_pixel = [&](const SignaturePoint& p) { return Pixel{k * (p.x - origin_x), k * (p.y - origin_y)}; };

  const double base = std::fmax(0.5 * clamp_unit(style.thickness) * extent * k, kMinHalfWidthPx);
  const double median = median_pace(capture.strokes);
  const double influence = clamp_unit(style.speed_influence);
  const double jitter = clamp_unit(style.jitter);
  const double grain = clamp_unit(style.grain);
  const std::uint32_t cell = std::max<std::uint32_t>(style.grain_cell, 1);
  const std::uint64_t rotated_seed = std::rotl(style.seed, kJitterSeedRotation);

  for (std::size_t s = 0; s < capture.strokes.size(); ++s) {
    const auto& pts = capture.strokes[s].points;
    if (pts.size() < 2) continue;
    const std::vector<double> paces = smoothed_paces(capture.strokes[s]);
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      const Pixel a = to_pixel(pts[i]);
      const Pixel b = to_pixel(pts[i + 1]);
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) continue;

      double v = 1.0;
      const double p = paces[i];
      if (p > 0.0 && median > 0.0 && influence != 0.0) v = std::clamp(std::sqrt(median / p), 1.0 - influence, 1.0);
      const double w = jitter == 0.0 ? 1.0 : width_noise(i, s, rotated_seed, jitter);
      const double r = std::fmax(base * (1.0 - kSpeedThinning * (1.0 - v)) * w, kMinHalfWidthPx);

      const Window cols = window(a.x, b.x, r, mask.width);
      const Window rows = window(a.y, b.y, r, mask.height);
      const double ab_x = b.x - a.x;
      const double ab_y = b.y - a.y;
      const double length2 = ab_x * ab_x + ab_y * ab_y;
      for (std::uint32_t py = rows.begin; py < rows.end; ++py) {
        std::uint8_t* row = mask.pixels.data() + static_cast<std::size_t>(py) * mask.width;
        const double cy = py + 0.5;
        for (std::uint32_t px = cols.begin; px < cols.end; ++px) {
          const double cx = px + 0.5;
          double t = 0.0;
          if (length2 > 0.0) t = std::clamp(((cx - a.x) * ab_x + (cy - a.y) * ab_y) / length2, 0.0, 1.0);
          const double dx = cx - (a.x + t * ab_x);
          const double dy = cy - (a.y + t * ab_y);
          const double d = std::sqrt(dx * dx + dy * dy);
          const double coverage = std::clamp(r + 0.5 - d, 0.0, 1.0);
          if (!(coverage > 0.0)) continue;  // most of the window: no hash to pay for
          double ink = v * coverage;
          if (grain != 0.0) {
            const std::uint64_t key = static_cast<std::uint64_t>(px / cell) |
                                      (static_cast<std::uint64_t>(py / cell) << 32);
            ink *= 1.0 - grain * noise(style.seed ^ key);
          }
          if (!(ink > 0.0)) continue;
          const double value = std::fmin(std::round(ink * 255.0), 255.0);
          row[px] = std::max(row[px], static_cast<std::uint8_t>(value));
        }
      }
    }
  }
  return mask;
}

}  // namespace velk_core::signature::raster
