/*
 * Decides whether a recorded pen gesture is usable as a signature, and measures it. validate runs
 * from the form of the capture to its points, its timing and finally its shape, returning the
 * first error found; later checks rely on what earlier ones established. summarize rejects nothing
 * and copes with empty strokes, so it does not depend on validate. Both take their extent and peak
 * speed from the same helpers.
 */
#include "core/signature/capture.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace velk_core::signature::capture {
namespace {

constexpr std::uint32_t kSupportedVersion = 1;
constexpr double kMaxSurfaceSide = 10000.0;
constexpr double kMaxCoordinate = 10000.0;
constexpr std::size_t kMaxStrokes = 64;
constexpr std::size_t kMaxPoints = 8000;
constexpr std::size_t kMinPoints = 16;
constexpr std::size_t kMinStrokePoints = 2;
constexpr double kMinDurationMs = 150.0;
constexpr double kMaxDurationMs = 120000.0;
// Width plus height of the bounding box, in surface units.
constexpr double kMinExtent = 10.0;
// Surface units per millisecond; faster than any hand can move a pen.
constexpr double kMaxSpeed = 100.0;

constexpr std::array<std::string_view, 4> kPointerTypes = {"pen", "mouse", "touch", "unknown"};

// Indexed by the numeric value of CaptureError in display_text, so the order here must follow the
// enumeration.
constexpr std::array<std::string_view, 16> kDisplayTexts = {
    "Format de capture inconnu.",
    "Dimensions de la zone de signature invalides.",
    "Type de pointeur inconnu.",
    "Aucun trait n'a été tracé.",
    "Trop de traits pour une signature.",
    "Un trait ne contient qu'un seul point.",
    "Geste trop court pour être exploitable.",
    "Trop de points capturés.",
    "Coordonnées ou horodatages non numériques.",
    "Un point tombe hors de la zone de signature.",
    "Pression hors de l'intervalle 0\u20131.",
    "Les horodatages ne progressent pas.",
    "Signature tracée trop vite pour porter une dynamique.",
    "Tracé trop long pour une signature.",
    "Le tracé n'a pratiquement aucune étendue.",
    "Vitesse de tracé impossible pour une main.",
};

bool good_side(double v) { return std::isfinite(v) && v > 0.0 && v <= kMaxSurfaceSide; }

// Finiteness is tested first because each range comparison below is false for NaN and would let it
// through. Coordinates may be negative; the limit is a fixed magnitude, not the size of the
// capture's own surface.
std::optional<CaptureError> check_point(const SignaturePoint& p) {
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.t) || !std::isfinite(p.p))
    return CaptureError::NotFinite;
  if (std::abs(p.x) > kMaxCoordinate || std::abs(p.y) > kMaxCoordinate || p.t < 0.0) return CaptureError::OutOfBounds;
  if (p.p < 0.0 || p.p > 1.0) return CaptureError::BadPressure;
  return std::nullopt;
}

// `previous` carries over from one stroke to the next, so a stroke must also start strictly after
// the preceding one ended. Equal times are refused.
bool times_increase(const std::vector<SignatureStroke>& strokes) {
  const SignaturePoint* previous = nullptr;
  for (const auto& s : strokes) {
    for (const auto& p : s.points) {
      if (previous && !(p.t > previous->t)) return false;
      previous = &p;
    }
  }
  return true;
}

}  // namespace

std::string_view display_text(CaptureError error) {
  auto i = static_cast<std::size_t>(error);
  // A value beyond the table gives an empty text instead of reading past its end.
  return i < kDisplayTexts.size() ? kDisplayTexts[i] : std::string_view{};
}

std::string_view json_name(CaptureError error) { return json::Codec<CaptureError>::text(error); }

std::optional<double> step_speed(const SignaturePoint& a, const SignaturePoint& b) {
  const double dt = b.t - a.t;
  // Written as a negation so that a NaN interval is refused along with zero and negative ones.
  // From (0, 0) at 0 ms to (3, 4) at 10 ms the speed is 5 / 10 = 0.5.
  if (!(dt > 0.0)) return std::nullopt;
  return std::hypot(b.x - a.x, b.y - a.y) / dt;
}

void Bounds::add(const SignaturePoint& p) {
  min_x = std::min(min_x, p.x);
  max_x = std::max(max_x, p.x);
  min_y = std::min(min_y, p.y);
  max_y = std::max(max_y, p.y);
  any = true;
}

Bounds bounds(const std::vector<SignatureStroke>& strokes) {
  Bounds box;
  for (const auto& s : strokes)
    for (const auto& p : s.points) box.add(p);
  return box;
}

// Compares neighbours within a stroke only, so the jump between lifting the pen and setting it
// down elsewhere does not count. Without a measurable step the result is 0.
double peak_speed(const std::vector<SignatureStroke>& strokes) {
  double peak = 0.0;
  for (const auto& s : strokes) {
    for (std::size_t i = 1; i < s.points.size(); ++i) {
      if (auto v = step_speed(s.points[i - 1], s.points[i])) peak = std::max(peak, *v);
    }
  }
  return peak;
}

Status<CaptureError> SignatureCapture::validate() const {
  if (version != kSupportedVersion) return err(CaptureError::UnsupportedVersion);
  if (!good_side(surface_width) || !good_side(surface_height)) return err(CaptureError::BadSurface);
  if (std::find(kPointerTypes.begin(), kPointerTypes.end(), pointer_type) == kPointerTypes.end())
    return err(CaptureError::BadPointerType);
  if (strokes.empty()) return err(CaptureError::NoStrokes);
  if (strokes.size() > kMaxStrokes) return err(CaptureError::TooManyStrokes);

  std::size_t total = 0;
  for (const auto& s : strokes) total += s.points.size();
  // Counted before the per-stroke check so that an oversized capture is
  // refused for its size whatever else is wrong with it.
  if (total > kMaxPoints) return err(CaptureError::TooManyPoints);
  // From here on each stroke has at least two points, which the front() and back() calls for the
  // duration need.
  for (const auto& s : strokes) {
    if (s.points.size() < kMinStrokePoints) return err(CaptureError::StrokeTooShort);
  }
  if (total < kMinPoints) return err(CaptureError::TooFewPoints);

  for (const auto& s : strokes) {
    for (const auto& p : s.points) {
      if (auto e = check_point(p)) return err(*e);
    }
  }
  if (!times_increase(strokes)) return err(CaptureError::TimeNotIncreasing);

  // Spans the whole gesture, pauses between strokes included. It is positive, since the times have
  // just been found to increase.
  const double duration = strokes.back().points.back().t - strokes.front().points.front().t;
  if (duration < kMinDurationMs) return err(CaptureError::TooBrief);
  if (duration > kMaxDurationMs) return err(CaptureError::TooLong);

  return validate_gesture(strokes);
}

// Uses only the strokes, so it can run without the rest of a capture. The extent is a sum, so a
// perfectly horizontal line of 10 units passes with 10 + 0.
Status<CaptureError> SignatureCapture::validate_gesture(const std::vector<SignatureStroke>& strokes) {
  const Bounds box = bounds(strokes);
  if (box.width() + box.height() < kMinExtent) return err(CaptureError::Degenerate);
  if (peak_speed(strokes) > kMaxSpeed) return err(CaptureError::Impossible);
  return Unit{};
}

CaptureSummary SignatureCapture::summarize() const {
  CaptureSummary s;
  s.strokes = strokes.size();
  std::uint64_t intervals = 0;
  for (const auto& stroke : strokes) {
    s.points += stroke.points.size();
    // Skips empty strokes, for which front() is undefined and size() - 1 would wrap around.
    if (stroke.points.empty()) continue;
    s.pen_down_ms += stroke.points.back().t - stroke.points.front().t;
    intervals += stroke.points.size() - 1;
  }
  // The first and last strokes supply the two ends; if either is empty, duration_ms keeps its
  // initial value.
  if (!strokes.empty() && !strokes.front().points.empty() && !strokes.back().points.empty())
    s.duration_ms = strokes.back().points.back().t - strokes.front().points.front().t;
  const Bounds box = bounds(strokes);
  s.width = box.width();
  s.height = box.height();
  // Averages over pen-down time only. Two strokes of 11 points, at 0–100 ms and 150–250 ms, last
  // 250 ms overall but give 200 / 20 = 10 ms per interval.
  s.mean_interval_ms = intervals > 0 ? s.pen_down_ms / static_cast<double>(intervals) : 0.0;
  s.peak_speed = peak_speed(strokes);
  s.has_pressure = has_pressure;
  return s;
}

}  // namespace velk_core::signature::capture
