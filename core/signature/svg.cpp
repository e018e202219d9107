/*
 * Writes a recorded gesture as SVG text, either as the drawn trace or as a chart of speed over
 * time. Both renderers return the same fixed picture when no stroke has a point, and both build
 * their output by appending attributes and two-decimal numbers to one string. The trace keeps the
 * capture's own coordinates and fits the viewBox around them. The chart takes its values from
 * speed_samples and scales them to a fixed viewBox, with one time axis and one peak shared by the
 * strokes.
 */
#include "core/signature/svg.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace velk_core::signature::svg {
namespace {

using capture::SignatureCapture;

constexpr std::string_view kEmptyPicture =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1" role="img" aria-label="Aucun tracé enregistré"></svg>)";

// Margin around the trace and pen width, as shares of the trace's larger side.
constexpr double kPadShare = 0.06;
constexpr double kStrokeShare = 0.00625;
constexpr double kMinStrokeWidth = 0.2;

// Chart geometry in viewBox units: the time axis spans the width, the base
// line (speed 0) sits at kBaseY and the peak speed at kBaseY - kChartHeight.
constexpr double kChartWidth = 1000.0;
constexpr double kBaseY = 224.0;
constexpr double kChartHeight = 208.0;
constexpr double kMinDurationMs = 1.0;

// Fixed notation with two decimals, rounded from the double's exact value
// (ties to even), independent of the process locale.
void append_fixed2(std::string& out, double v) {
  // Wide enough for the largest finite double in fixed notation.
  char buf[std::numeric_limits<double>::max_exponent10 + 32];
  // The longest finite result is a sign, 309 digits, the point and two decimals, 313 characters in
  // all, so the 340 of the buffer suffice and res.ec needs no test.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
  out.append(buf, res.ptr);
}

// The value is written verbatim, without escaping, so it must hold no quote, ampersand or angle
// bracket. The callers here pass literals and formatted numbers.
void append_attr(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out += "=\"";
  out.append(value);
  out.push_back('"');
}

std::string fixed2(double v) {
  std::string s;
  append_fixed2(s, v);
  return s;
}

bool has_points(const SignatureCapture& c) {
  return std::any_of(c.strokes.begin(), c.strokes.end(), [](const auto& s) { return !s.points.empty(); });
}

}  // namespace

std::vector<std::vector<SpeedSample>> speed_samples(const SignatureCapture& c) {
  std::vector<std::vector<SpeedSample>> out;
  out.reserve(c.strokes.size());
  for (const auto& stroke : c.strokes) {
    // Added before the pairs are read, so a stroke without a usable pair still gets an empty list
    // and list i belongs to stroke i.
    auto& samples = out.emplace_back();
    const auto& pts = stroke.points;
    for (std::size_t i = 1; i < pts.size(); ++i) {
      // A speed is dated at the later point of its pair. Pairs for which step_speed has no value
      // are skipped, so the list can be shorter than the number of pairs.
      if (auto v = capture::step_speed(pts[i - 1], pts[i])) samples.push_back({pts[i].t, *v});
    }
  }
  return out;
}

std::string render_trace_svg(const SignatureCapture& c) {
  if (!has_points(c)) return std::string(kEmptyPicture);
  const capture::Bounds box = capture::bounds(c.strokes);
  const double w = box.width();
  const double h = box.height();
  // The floor of 1 keeps the viewBox from collapsing: a lone dot at (50, 50) gives a pad of 0.06
  // and the box 49.94 49.94 1.12 1.12.
  const double extent = std::max({w, h, 1.0});
  const double pad = kPadShare * extent;

  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg")";
  append_attr(out, "viewBox",
              fixed2(box.min_x - pad) + ' ' + fixed2(box.min_y - pad) + ' ' + fixed2(std::max(w, 1.0) + 2 * pad) +
                  ' ' + fixed2(std::max(h, 1.0) + 2 * pad));
  append_attr(out, "role", "img");
  append_attr(out, "aria-label", "Tracé de la signature enregistrée");
  out.push_back('>');

  // One width for the whole trace: an extent of 400 gives 2.50, and below an extent of 32 the
  // minimum takes over.
  const std::string width = fixed2(std::max(kStrokeShare * extent, kMinStrokeWidth));
  std::string d;
  for (const auto& stroke : c.strokes) {
    if (stroke.points.empty()) continue;
    d.clear();
    for (const auto& p : stroke.points) {
      // The string is empty only at a stroke's first point, so the path opens with M and goes on
      // with L, as in M1.00 2.00L3.00 4.00.
      d.push_back(d.empty() ? 'M' : 'L');
      append_fixed2(d, p.x);
      d.push_back(' ');
      append_fixed2(d, p.y);
    }
    out += "<path";
    append_attr(out, "d", d);
    append_attr(out, "fill", "none");
    append_attr(out, "stroke", "currentColor");
    append_attr(out, "stroke-width", width);
    append_attr(out, "stroke-linecap", "round");
    append_attr(out, "stroke-linejoin", "round");
    out += "/>";
  }
  out += "</svg>";
  return out;
}

std::string render_velocity_svg(const SignatureCapture& c) {
  if (!has_points(c)) return std::string(kEmptyPicture);
  // The has_points test above guarantees that both searches find a stroke, so the iterators can be
  // dereferenced.
  const auto first = std::find_if(c.strokes.begin(), c.strokes.end(), [](const auto& s) { return !s.points.empty(); });
  const auto last = std::find_if(c.strokes.rbegin(), c.strokes.rend(), [](const auto& s) { return !s.points.empty(); });
  const double t_first = first->points.front().t;
  const double t_last = last->points.back().t;
  // Runs from the first recorded point to the last, so pauses between strokes keep their place on
  // the axis. The floor of 1 ms avoids a division by zero for a single point.
  const double duration = std::max(t_last - t_first, kMinDurationMs);

  const auto samples = speed_samples(c);
  double peak = 0.0;
  for (const auto& list : samples)
    for (const auto& s : list) peak = std::max(peak, s.speed);
  // Keeps the division below away from zero when nothing moved.
  peak = std::max(peak, std::numeric_limits<double>::min());

  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg")";
  append_attr(out, "viewBox", "0 0 1000 240");
  // Lets the chart stretch to the shape of its container, with time and speed scaled
  // independently.
  append_attr(out, "preserveAspectRatio", "none");
  append_attr(out, "role", "img");
  append_attr(out, "aria-label", "Profil de vitesse du tracé enregistré");
  out.push_back('>');

  out += "<line";
  append_attr(out, "x1", "0");
  append_attr(out, "y1", fixed2(kBaseY));
  append_attr(out, "x2", fixed2(kChartWidth));
  append_attr(out, "y2", fixed2(kBaseY));
  append_attr(out, "stroke", "currentColor");
  append_attr(out, "stroke-opacity", "0.25");
  append_attr(out, "stroke-width", "1");
  out += "/>";

  std::string points;
  for (const auto& list : samples) {
    // A line needs two samples, hence at least three recorded points. Each stroke has its own
    // polyline, so no line bridges a pen lift.
    if (list.size() < 2) continue;
    points.clear();
    for (const auto& s : list) {
      if (!points.empty()) points.push_back(' ');
      append_fixed2(points, (s.time - t_first) / duration * kChartWidth);
      points.push_back(',');
      // SVG's y axis points down, so speed is subtracted from the base line. At half the peak, 500
      // ms into a gesture of 2000 ms, the point is 250.00,120.00; the peak itself sits at y = 16.
      append_fixed2(points, kBaseY - kChartHeight * s.speed / peak);
    }
    out += "<polyline";
    append_attr(out, "points", points);
    append_attr(out, "fill", "none");
    append_attr(out, "stroke", "currentColor");
    append_attr(out, "stroke-width", "1.5");
    append_attr(out, "stroke-linejoin", "round");
    out += "/>";
  }
  out += "</svg>";
  return out;
}

}  // namespace velk_core::signature::svg
