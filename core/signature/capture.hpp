// A recorded signature gesture as the signature page sends it, its checks
// before it is kept, and the figures shown beside it.
//
// The capture's JSON text is hashed to name a stored gesture, so its writer
// must stay byte-stable: keys in declared order, "p" always written, doubles
// in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace velk_core::signature::capture {

// Pressure given to a point whose document carries none.
inline constexpr double kDefaultPressure = 0.5;

// One sample: surface units, milliseconds, pressure in [0, 1].
struct SignaturePoint {
  double x = 0.0;
  double y = 0.0;
  double t = 0.0;
  double p = kDefaultPressure;

  static constexpr std::string_view json_name = "SignaturePoint";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("x", &SignaturePoint::x), field("y", &SignaturePoint::y), field("t", &SignaturePoint::t),
                      field("p", &SignaturePoint::p).or_default()};
  }
  friend bool operator==(const SignaturePoint&, const SignaturePoint&) = default;
};

// One pen-down stroke, points in drawing order.
struct SignatureStroke {
  std::vector<SignaturePoint> points;

  static constexpr std::string_view json_name = "SignatureStroke";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("points", &SignatureStroke::points)};
  }
  friend bool operator==(const SignatureStroke&, const SignatureStroke&) = default;
};

enum class CaptureError {
  UnsupportedVersion,
  BadSurface,
  BadPointerType,
  NoStrokes,
  TooManyStrokes,
  StrokeTooShort,
  TooFewPoints,
  TooManyPoints,
  NotFinite,
  OutOfBounds,
  BadPressure,
  TimeNotIncreasing,
  TooBrief,
  TooLong,
  Degenerate,
  Impossible,
};

// The French sentence shown to the student.
std::string_view display_text(CaptureError error);
// The snake-case name used in JSON answers.
std::string_view json_name(CaptureError error);

struct CaptureSummary {
  std::uint64_t strokes = 0;
  std::uint64_t points = 0;
  double duration_ms = 0.0;
  double pen_down_ms = 0.0;
  double width = 0.0;
  double height = 0.0;
  double mean_interval_ms = 0.0;
  double peak_speed = 0.0;  // surface units per millisecond
  bool has_pressure = false;

  static constexpr std::string_view json_name = "CaptureSummary";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("strokes", &CaptureSummary::strokes),
                      field("points", &CaptureSummary::points),
                      field("duration_ms", &CaptureSummary::duration_ms),
                      field("pen_down_ms", &CaptureSummary::pen_down_ms),
                      field("width", &CaptureSummary::width),
                      field("height", &CaptureSummary::height),
                      field("mean_interval_ms", &CaptureSummary::mean_interval_ms),
                      field("peak_speed", &CaptureSummary::peak_speed),
                      field("has_pressure", &CaptureSummary::has_pressure)};
  }
  friend bool operator==(const CaptureSummary&, const CaptureSummary&) = default;
};

struct SignatureCapture {
  std::uint32_t version = 0;
  double surface_width = 0.0;
  double surface_height = 0.0;
  std::string pointer_type;
  bool has_pressure = false;
  std::vector<SignatureStroke> strokes;

  // Success, or the first failed check in a fixed order (cheap structural
  // checks first, so a malformed capture is reported by its plainest fault).
  Status<CaptureError> validate() const;
  // The last two checks of `validate`: the gesture's extent and its speed.
  static Status<CaptureError> validate_gesture(const std::vector<SignatureStroke>& strokes);
  // Figures of a capture; checks nothing, meant for validated captures.
  CaptureSummary summarize() const;

  static constexpr std::string_view json_name = "SignatureCapture";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("version", &SignatureCapture::version),
                      field("surface_width", &SignatureCapture::surface_width),
                      field("surface_height", &SignatureCapture::surface_height),
                      field("pointer_type", &SignatureCapture::pointer_type),
                      field("has_pressure", &SignatureCapture::has_pressure),
                      field("strokes", &SignatureCapture::strokes)};
  }
  friend bool operator==(const SignatureCapture&, const SignatureCapture&) = default;
};

// Speed from `a` to `b` in surface units per millisecond, or none when the
// time step is not positive (such a pair carries no speed).
std::optional<double> step_speed(const SignaturePoint& a, const SignaturePoint& b);

// Smallest and greatest coordinates over a set of points.
struct Bounds {
  double min_x = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  bool any = false;  // false until a point is added

  void add(const SignaturePoint& p);
  double width() const { return any ? max_x - min_x : 0.0; }
  double height() const { return any ? max_y - min_y : 0.0; }
};
Bounds bounds(const std::vector<SignatureStroke>& strokes);

// The largest step speed within strokes (never across two), 0 when none.
double peak_speed(const std::vector<SignatureStroke>& strokes);

}  // namespace velk_core::signature::capture

template <>
struct velk_core::json::EnumText<velk_core::signature::capture::CaptureError> {
  using E = velk_core::signature::capture::CaptureError;
  static constexpr std::pair<E, std::string_view> items[] = {
      {E::UnsupportedVersion, "unsupported_version"},
      {E::BadSurface, "bad_surface"},
      {E::BadPointerType, "bad_pointer_type"},
      {E::NoStrokes, "no_strokes"},
      {E::TooManyStrokes, "too_many_strokes"},
      {E::StrokeTooShort, "stroke_too_short"},
      {E::TooFewPoints, "too_few_points"},
      {E::TooManyPoints, "too_many_points"},
      {E::NotFinite, "not_finite"},
      {E::OutOfBounds, "out_of_bounds"},
      {E::BadPressure, "bad_pressure"},
      {E::TimeNotIncreasing, "time_not_increasing"},
      {E::TooBrief, "too_brief"},
      {E::TooLong, "too_long"},
      {E::Degenerate, "degenerate"},
      {E::Impossible, "impossible"},
  };
};
