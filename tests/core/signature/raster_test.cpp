#include "core/signature/raster.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/core/signature/gesture_maker.hpp"

namespace {

using namespace velk_core::signature;
using capture::SignatureCapture;
using capture::SignaturePoint;
using capture::SignatureStroke;
using raster::InkMask;
using raster::MaskStyle;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SignatureCapture capture_of(std::vector<SignatureStroke> strokes) {
  return SignatureCapture{1, 1000, 400, "pen", false, std::move(strokes)};
}

// A straight stroke from (x0, y0) to (x1, y1) in `pairs` equal steps of 1 ms
// starting at `t`.
SignatureStroke line(double x0, double y0, double x1, double y1, int pairs, double t = 0) {
  SignatureStroke s;
  for (int i = 0; i <= pairs; ++i) {
    const double f = static_cast<double>(i) / pairs;
    s.points.push_back({x0 + f * (x1 - x0), y0 + f * (y1 - y0), t + i, 0.5});
  }
  return s;
}

// Thickness and margin as sheets use them, every noise and the speed off.
MaskStyle plain() {
  MaskStyle s;
  s.speed_influence = 0;
  s.grain = 0;
  s.jitter = 0;
  return s;
}

// Pixels per unit of a gesture 100 units wide, with the 0.06 margin, at 600 px.
constexpr double kPxPerUnit = 600.0 / 112.0;

// Drawn with the sheets' speed influence and no noise.
InkMask speed_mask(const SignatureCapture& c) {
  MaskStyle s = plain();
  s.speed_influence = 0.26;
  auto m = raster::render_trace_mask(c, s);
  EXPECT_TRUE(m);
  return m ? *m : InkMask{};
}

std::uint8_t at(const InkMask& m, std::uint32_t x, std::uint32_t y) { return m.pixels[std::size_t{y} * m.width + x]; }

std::uint8_t darkest(const InkMask& m, std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
  std::uint8_t d = 0;
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) d = std::max(d, at(m, x, y));
  return d;
}

TEST(InkMaskPreconditions, NothingToDrawOrNoUsableStyleGivesNoMask) {
  const auto good = capture_of({line(0, 0, 100, 0, 10)});
  EXPECT_FALSE(raster::render_trace_mask(capture_of({}), plain()));
  EXPECT_FALSE(raster::render_trace_mask(capture_of({SignatureStroke{}, SignatureStroke{}}), plain()));
  struct Case {
    double thickness, margin;
    std::uint32_t size;
  };
  for (const Case& c : {Case{kNan, 0.06, 600}, Case{kInf, 0.06, 600}, Case{1.0 / 72, kNan, 600},
                        Case{1.0 / 72, -kInf, 600}, Case{1.0 / 72, 0.06, 0}}) {
    MaskStyle s = plain();
    s.thickness = c.thickness;
    s.margin = c.margin;
    s.size = c.size;
    EXPECT_FALSE(raster::render_trace_mask(good, s)) << c.thickness << " " << c.margin << " " << c.size;
  }
  // Out-of-range values are clamped, not refused.
  MaskStyle wide = plain();
  wide.thickness = 7;
  wide.margin = -2;
  wide.speed_influence = kNan;
  wide.jitter = kNan;
  EXPECT_TRUE(raster::render_trace_mask(good, wide));
}

TEST(InkMaskSize, FollowsTheGestureBoxAndTheCap) {
  struct Case {
    SignatureCapture capture;
    std::uint32_t size, width, height;
  };
  const auto flat = capture_of({line(0, 0, 100, 0, 10)});
  const auto tall = capture_of({line(20, 0, 20, 100, 10)});
  const auto dot = capture_of({SignatureStroke{}, SignatureStroke{{{5, 5, 0, 0.5}}}});
  // 100 x 0 box: extent 100, margin 6, padded 112 x 13, 600 / 112 px a unit.
  for (const Case& c : {Case{flat, 600, 600, 70}, Case{tall, 600, 70, 600}, Case{flat, 5000, 2000, 232},
                        Case{flat, 2000, 2000, 232}, Case{dot, 600, 600, 600}, Case{dot, 3, 3, 3}}) {
    MaskStyle s = plain();
    s.size = c.size;
    const auto m = raster::render_trace_mask(c.capture, s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, c.width);
    EXPECT_EQ(m->height, c.height);
    EXPECT_EQ(m->pixels.size(), std::size_t{c.width} * c.height);
  }
  // A single point has no pair to draw.
  EXPECT_TRUE(raster::render_trace_mask(dot, plain())->is_blank());
  EXPECT_TRUE(InkMask{}.is_blank());
  EXPECT_FALSE((InkMask{2, 1, {0, 1}}.is_blank()));
}

TEST(InkMaskLine, StraightStrokeIsAFullBandWithSoftEdgesAndRoundEnds) {
  const auto m = raster::render_trace_mask(capture_of({line(0, 0, 100, 0, 10)}), plain());
  ASSERT_TRUE(m);
  // The line lies on y = 6 k = 32.14 px; half-width b = 0.5 * 100 / 72 * k = 3.72 px.
  const double y = 6 * kPxPerUnit;
  const double b = 0.5 * 100.0 / 72.0 * kPxPerUnit;
  int full = 0, soft = 0;
  for (std::uint32_t py = 0; py < m->height; ++py) {
    const std::uint8_t v = at(*m, 300, py);
    const double d = std::abs(py + 0.5 - y);
    if (v == 255) {
      ++full;
      EXPECT_LE(d, b - 0.5 + 1e-9);
    } else if (v > 0) {
      ++soft;
      EXPECT_GT(d, b - 0.5);
      EXPECT_LT(d, b + 0.5);
    }
  }
  EXPECT_EQ(full, 6);  // about 2b - 1 rows at full ink
  EXPECT_EQ(soft, 2);  // one soft pixel on each side

  // The end at x = 106 k = 567.86 px is a half disc, not a square: a pixel
  // 2.6 px past the end inks on the axis but not 3.4 px off it, where the
  // band's side is still inked.
  EXPECT_EQ(at(*m, 570, 32), 255);
  EXPECT_GT(at(*m, 300, 35), 0);
  EXPECT_EQ(at(*m, 570, 35), 0);
  EXPECT_EQ(darkest(*m, 573, m->width, 0, m->height), 0);
  EXPECT_EQ(darkest(*m, 0, 27, 0, m->height), 0);  // the start end is round too: nothing before x = 6k - r - 0.5
}

// A slow stroke sets the median pace at 1; a stroke four times faster gets
// v = sqrt(1/4) = 0.5, raised to 1 - 0.26.
TEST(InkMaskSpeed, FastStrokesAreThinnerAndLighter) {
  const auto c = capture_of({line(0, 0, 100, 0, 100), line(0, 50, 100, 50, 25, 200)});
  EXPECT_EQ(raster::median_pace(c.strokes), 1.0);
  const InkMask m = speed_mask(c);
  ASSERT_EQ(m.height, 332u);
  const auto slow_rows = static_cast<std::uint32_t>(6 * kPxPerUnit);
  const auto fast_rows = static_cast<std::uint32_t>(56 * kPxPerUnit);
  EXPECT_EQ(darkest(m, 0, m.width, slow_rows - 10, slow_rows + 10), 255);
  EXPECT_EQ(darkest(m, 0, m.width, fast_rows - 10, fast_rows + 10), 189);

  // Summed coverage across the band measures its width, 2r.
  double slow = 0, fast = 0;
  for (std::uint32_t px = 100; px < 500; ++px) {
    for (std::uint32_t d = 0; d < 20; ++d) {
      slow += at(m, px, slow_rows - 10 + d) / 255.0;
      fast += at(m, px, fast_rows - 10 + d) / 189.0;
    }
  }
  EXPECT_NEAR(fast / slow, 1 - 0.22 * 0.26, 0.01);
}

TEST(InkMaskCompositing, CrossingStrokesKeepTheDarkerValue) {
  // A long slow stroke sets the median; the two crossing strokes move more
  // than ten times faster, so each is lightened to the limit and inks 189 at
  // most. Added, the crossing would saturate.
  const InkMask m = speed_mask(
      capture_of({line(0, 0, 100, 0, 200), line(20, 20, 80, 80, 15, 300), line(20, 80, 80, 20, 15, 400)}));
  const auto centre = static_cast<std::uint32_t>(56 * kPxPerUnit);
  EXPECT_EQ(at(m, centre, centre), 189);
  EXPECT_EQ(darkest(m, centre - 30, centre + 30, centre - 30, centre + 30), 189);
}

TEST(InkMaskNoise, SeedDrivesOnlyTheGrainAndTheWidthNoise) {
  const auto c = velk_test::make_gesture({
      {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
      {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
  });
  auto render = [&](double grain, double jitter, std::uint64_t seed) {
    MaskStyle s;
    s.grain = grain;
    s.jitter = jitter;
    s.seed = seed;
    auto m = raster::render_trace_mask(c, s);
    EXPECT_TRUE(m && !m->is_blank());
    return m ? m->pixels : std::vector<std::uint8_t>{};
  };
  EXPECT_EQ(render(0.1, 0.16, 42), render(0.1, 0.16, 42));
  EXPECT_NE(render(0.1, 0.16, 42), render(0.1, 0.16, 43));
  EXPECT_EQ(render(0, 0, 42), render(0, 0, 43));
  EXPECT_NE(render(0.1, 0, 42), render(0.1, 0, 43));
  EXPECT_NE(render(0, 0.16, 42), render(0, 0.16, 43));

  // The grain only lightens, by at most its strength.
  const auto clean = render(0, 0, 42);
  const auto grained = render(0.1, 0, 42);
  for (std::size_t i = 0; i < clean.size(); ++i) {
    ASSERT_LE(grained[i], clean[i]);
    ASSERT_GE(grained[i] + 1, std::floor(clean[i] * 0.9));
  }
}

// Digests of two masks as computed, pixel by pixel, by a separate script
// written from the drawing rules alone; they pin the whole pipeline (paces,
// both noises, the grain cells, rounding, compositing) to the bit.
TEST(InkMaskReference, MatchesAnIndependentRendering) {
  SignatureStroke a, b;
  for (int i = 0; i <= 40; ++i) a.points.push_back({5.0 * i, double(i * i * 7 % 60), double(i * 8 + i * i % 5), 0.5});
  for (int i = 0; i <= 30; ++i) b.points.push_back({100.0 + 4 * i, double(80 - i * 3 % 40), 1000.0 + 6 * i, 0.5});
  b.points[10].x = b.points[9].x;  // the pen rests for one pair
  b.points[10].y = b.points[9].y;
  const auto c = capture_of({a, b});

  auto fnv1a = [](const std::vector<std::uint8_t>& bytes) {
    std::uint64_t x = 0xcbf29ce484222325ULL;
    for (std::uint8_t v : bytes) x = (x ^ v) * 0x100000001b3ULL;
    return x;
  };
  struct Case {
    std::uint64_t seed;
    std::uint32_t size, cell, width, height;
    std::uint64_t digest;
  };
  for (const Case& k : {Case{0x0123456789ABCDEFULL, 600, 7, 600, 259, 0x3a05688c7699e084ULL},
                        Case{1, 150, 0, 150, 65, 0xbcef880302522d1eULL}}) {
    MaskStyle s;
    s.seed = k.seed;
    s.size = k.size;
    s.grain_cell = k.cell;
    const auto m = raster::render_trace_mask(c, s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->width, k.width);
    EXPECT_EQ(m->height, k.height);
    EXPECT_EQ(fnv1a(m->pixels), k.digest) << k.size;
  }
}

TEST(InkMaskRobustness, UnusablePointsAndPairsAreSkipped) {
  SignatureStroke s = line(0, 0, 100, 0, 10);
  s.points[3].x = kNan;           // neither of its two pairs is drawn, nor is it counted in the box
  s.points[7].t = s.points[6].t;  // no pace: drawn at full ink
  const auto m = raster::render_trace_mask(capture_of({s}), raster::MaskStyle{});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 600u);
  EXPECT_EQ(m->height, 70u);
  const auto row = static_cast<std::uint32_t>(6 * kPxPerUnit);
  EXPECT_EQ(at(*m, static_cast<std::uint32_t>((6 + 25) * kPxPerUnit), row), 0);  // between points 2 and 4
  EXPECT_GT(at(*m, static_cast<std::uint32_t>((6 + 80) * kPxPerUnit), row), 200);

  // An infinite point leaves no finite scale to draw with.
  s.points.push_back({kInf, 0, 20, 0.5});
  EXPECT_FALSE(raster::render_trace_mask(capture_of({s}), raster::MaskStyle{}));
}

TEST(MedianPace, CountsPausesAndTakesTheUpperMiddle) {
  auto stroke = [](std::vector<SignaturePoint> pts) { return SignatureStroke{std::move(pts)}; };
  struct Case {
    std::vector<SignatureStroke> strokes;
    double median;
  };
  for (const Case& c : {
           Case{{}, 0.0},
           Case{{stroke({{0, 0, 0}, {3, 4, 1}})}, 5.0},
           // Paces 0, 1 | 2, 3 across two strokes: the upper middle is 2.
           Case{{stroke({{0, 0, 0}, {0, 0, 1}, {1, 0, 2}}), stroke({{0, 0, 10}, {2, 0, 11}, {5, 0, 12}})}, 2.0},
           // Pauses count: paces 0, 0, 4.
           Case{{stroke({{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {4, 0, 3}})}, 0.0},
           // No time step, a step back, a NaN time or distance: no pace.
           Case{{stroke({{0, 0, 0}, {5, 0, 0}, {9, 0, -1}, {9, 0, kNan}, {kNan, 0, 5}, {7, 0, 6}})}, 0.0},
       }) {
    EXPECT_EQ(raster::median_pace(c.strokes), c.median);
  }
}

TEST(SmoothedPaces, MeanOfTheMovingPacesThreePairsAround) {
  // Pair paces 2, rest, 4, 6, 8, 10, 12, 14, 16 (1 ms apart).
  SignatureStroke s{{{0, 0, 0}}};
  for (double p : {2, 0, 4, 6, 8, 10, 12, 14, 16}) {
    const auto& last = s.points.back();
    s.points.push_back({last.x + p, 0, last.t + 1});
  }
  const std::vector<double> got = raster::smoothed_paces(s);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_DOUBLE_EQ(got[0], 4.0);   // 2, 4, 6 (the rest is left out)
  EXPECT_DOUBLE_EQ(got[1], 5.0);   // 2, 4, 6, 8
  EXPECT_DOUBLE_EQ(got[4], 9.0);   // 4 .. 14
  EXPECT_DOUBLE_EQ(got[8], 13.0);  // 10 .. 16

  const SignatureStroke still{{{1, 1, 0}, {1, 1, 1}, {1, 1, 2}}};
  EXPECT_EQ(raster::smoothed_paces(still), (std::vector<double>{0, 0}));
  EXPECT_TRUE(raster::smoothed_paces(SignatureStroke{{{1, 1, 0}}}).empty());
}

}  // namespace
