/*
 * Checks the SVG text drawn from a capture, mostly by exact comparison, so a change in attribute
 * order or number format shows up here. One picture traces the points inside a padded frame; the
 * other charts speed against time, built on the same kind of samples that speed_samples returns.
 * Strokes that are empty, stand still or repeat a time stamp run through the tests, because each
 * could otherwise lead to a division by zero or a broken path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/signature/svg.hpp"

namespace {

using namespace velk_core::signature;
using capture::SignatureCapture;
using capture::SignatureStroke;
using svg::SpeedSample;

// The escapes are the two UTF-8 bytes of an accented e, so each such letter counts twice in the
// size of 113.
constexpr const char* kEmpty =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1 1\" role=\"img\" "
    "aria-label=\"Aucun trac\xC3\xA9 enregistr\xC3\xA9\"></svg>";

SignatureCapture with_strokes(std::vector<SignatureStroke> strokes) {
  return SignatureCapture{1, 500.0, 200.0, "pen", false, std::move(strokes)};
}

// Four strokes: a steady one, one whose only sample is the peak speed (a
// repeated time stamp in between), an empty one, and one ending at rest.
SignatureCapture four_strokes() {
  // The speeds, in units per millisecond, are 5 and 2.5, then 10, then none, then 5 and 0. In the
  // second stroke the step without elapsed time gives no sample, and the next one is measured from
  // (100, 20): 100 units in 10 ms.
  return with_strokes({
      {{{0, 0, 100, 0.5}, {30, 40, 110, 0.5}, {60, 80, 130, 0.5}}},
      {{{100, 0, 200, 0.5}, {100, 20, 200, 0.5}, {100, 120, 210, 0.5}}},
      {},
      {{{50, 50, 300, 0.5}, {53, 54, 301, 0.5}, {53, 54, 305, 0.5}}},
  });
}

TEST(SignatureSvg, NoPointGivesTheSameEmptyPictureFromBoth) {
  ASSERT_EQ(std::string(kEmpty).size(), 113u);
  for (const auto& c : {with_strokes({}), with_strokes({{}, {}})}) {
    EXPECT_EQ(svg::render_trace_svg(c), kEmpty);
    EXPECT_EQ(svg::render_velocity_svg(c), kEmpty);
  }
}

TEST(SignatureSvg, TraceDrawsOnePathPerStrokeWithPointsInsideAPaddedFrame) {
  // The larger side of the box is 120, so the padding is 6% of it, 7.20, on every side, and the
  // pen width is 120 / 160 = 0.75. The label literal is split before its last "e" because that
  // letter is a hex digit and would be read as part of the escape.
  EXPECT_EQ(svg::render_trace_svg(four_strokes()),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"-7.20 -7.20 114.40 134.40\" role=\"img\" "
            "aria-label=\"Trac\xC3\xA9 de la signature enregistr\xC3\xA9" "e\">"
            "<path d=\"M0.00 0.00L30.00 40.00L60.00 80.00\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"0.75\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
            "<path d=\"M100.00 0.00L100.00 20.00L100.00 120.00\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"0.75\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
            "<path d=\"M50.00 50.00L53.00 54.00L53.00 54.00\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"0.75\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"
            "</svg>");
}

TEST(SignatureSvg, VelocityChartsStrokesOfTwoSamplesAgainstThePeakOfAll) {
  // Time runs from 100 to 305 ms over 1000 units, so 110 ms lands at 10 / 205 * 1000 = 48.78.
  // Speed 0 lies at y = 224 and the peak at y = 16, so 5 out of 10 gives 120. The second stroke
  // has one sample and no line, yet its speed of 10 still sets the scale.
  EXPECT_EQ(svg::render_velocity_svg(four_strokes()),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1000 240\" preserveAspectRatio=\"none\" "
            "role=\"img\" aria-label=\"Profil de vitesse du trac\xC3\xA9 enregistr\xC3\xA9\">"
            "<line x1=\"0\" y1=\"224.00\" x2=\"1000.00\" y2=\"224.00\" stroke=\"currentColor\" "
            "stroke-opacity=\"0.25\" stroke-width=\"1\"/>"
            "<polyline points=\"48.78,120.00 146.34,172.00\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"1.5\" stroke-linejoin=\"round\"/>"
            "<polyline points=\"980.49,120.00 1000.00,224.00\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"1.5\" stroke-linejoin=\"round\"/>"
            "</svg>");
}

TEST(SignatureSvg, SpeedSamplesSkipStepsWithoutForwardTime) {
  // Strokes without samples keep an empty entry, so the outer index still matches the stroke
  // index.
  const auto samples = svg::speed_samples(four_strokes());
  const std::vector<std::vector<SpeedSample>> expected = {
      {{110, 5.0}, {130, 2.5}}, {{210, 10.0}}, {}, {{301, 5.0}, {305, 0.0}}};
  EXPECT_EQ(samples, expected);
  EXPECT_EQ(svg::speed_samples(with_strokes({{{{1, 1, 5, 0.5}}}, {{{1, 1, 5, 0.5}, {2, 2, 4, 0.5}}}})),
            (std::vector<std::vector<SpeedSample>>{{}, {}}));
}

TEST(SignatureSvg, FrameAndPenWidthFollowTheTraceExtent) {
  struct Case {
    SignatureCapture capture;
    std::string view_box;
    std::string width;
  };
  // A side shorter than 1 counts as 1: the single spot gets 1 + 2 * 0.06 = 1.12, and the flat line
  // a height of 1 + 2 * 60 = 121. The pen width does not fall below 0.20.
  const std::vector<Case> cases = {
      {with_strokes({{{{10, 20, 0, 0.5}, {10, 20, 5, 0.5}}}}), "9.94 19.94 1.12 1.12", "0.20"},
      {with_strokes({{{{0, 0, 0, 0.5}, {1000, 0, 5, 0.5}}}}), "-60.00 -60.00 1120.00 121.00", "6.25"},
  };
  for (const auto& c : cases) {
    const std::string out = svg::render_trace_svg(c.capture);
    EXPECT_NE(out.find("viewBox=\"" + c.view_box + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("stroke-width=\"" + c.width + "\""), std::string::npos) << out;
  }
}

TEST(SignatureSvg, NumbersRoundFromTheExactDoubleTiesToEven) {
  // 2.675 lies just below its half, 0.125 and 0.375 are exact ties, and a
  // tiny negative value keeps its sign.
  const std::string out = svg::render_trace_svg(
      with_strokes({{{{2.675, 0.125, 0, 0.5}, {-0.001, 0.375, 1, 0.5}}}, {{{7, 8, 2, 0.5}}}}));
  EXPECT_NE(out.find("d=\"M2.67 0.12L-0.00 0.38\""), std::string::npos) << out;
  EXPECT_NE(out.find("<path d=\"M7.00 8.00\" fill"), std::string::npos) << out;
}

TEST(SignatureSvg, VelocityAxisEdgeCases) {
  struct Case {
    const char* name;
    SignatureCapture capture;
    std::string polylines;  // the points of every polyline, in order
  };
  // The time span is at least 1 ms, so 0.25 ms lands at 250 rather than 500. In the last case the
  // lone point at 200 ms draws no line but stretches the axis to 100 ms, putting 101 ms at 10.
  const std::vector<Case> cases = {
      {"half a millisecond spans a whole one",
       with_strokes({{{{0, 0, 10, 0.5}, {1, 0, 10.25, 0.5}, {2, 0, 10.5, 0.5}}}}), "250.00,16.00 500.00,16.00|"},
      {"no motion lies on the base line", with_strokes({{{{5, 5, 0, 0.5}, {5, 5, 10, 0.5}, {5, 5, 20, 0.5}}}}),
       "500.00,224.00 1000.00,224.00|"},
      {"one time stamp draws nothing", with_strokes({{{{0, 0, 3, 0.5}, {4, 4, 3, 0.5}, {9, 9, 3, 0.5}}}}), ""},
      {"time starts at the first stroke with points",
       with_strokes({{}, {{{0, 0, 100, 0.5}, {2, 0, 101, 0.5}, {4, 0, 102, 0.5}}}, {{{8, 0, 200, 0.5}}}, {}}),
       "10.00,16.00 20.00,16.00|"},
  };
  for (const auto& c : cases) {
    const std::string out = svg::render_velocity_svg(c.capture);
    std::string found;
    for (auto at = out.find("points=\""); at != std::string::npos; at = out.find("points=\"", at + 1)) {
      // The 8 skips the length of the search text, up to the first coordinate.
      const auto start = at + 8;
      found += out.substr(start, out.find('"', start) - start) + "|";
    }
    EXPECT_EQ(found, c.polylines) << c.name;
    EXPECT_NE(out.find("<line x1=\"0\" y1=\"224.00\" x2=\"1000.00\" y2=\"224.00\""), std::string::npos) << c.name;
  }
}

}  // namespace
