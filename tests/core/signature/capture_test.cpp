/*
 * Pins the handling of a handwritten signature capture, made of strokes that hold timed points.
 * Reading JSON checks shape and types only; validate then applies the limits on version, surface,
 * counts, coordinates, pressure, timing and speed, and gives the first error it meets. summarize
 * computes figures without validating, so it has to cope with empty strokes. The builders
 * line_capture, box_capture and base produce valid captures, which the validation cases alter in
 * one or two places so that the expected error has a known cause.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/signature/capture.hpp"

namespace {

using namespace velk_core;
using signature::capture::CaptureError;
using signature::capture::CaptureSummary;
using signature::capture::SignatureCapture;
using signature::capture::SignaturePoint;
using signature::capture::SignatureStroke;

// ---------------------------------------------------------------------------
// JSON form

// Every double written in its shortest round-trip form: whole values keep
// ".0", very large and very small ones use an exponent.
constexpr const char* kCanonical =
    R"({"version":1,"surface_width":500.0,"surface_height":200.5,"pointer_type":"pen","has_pressure":true,)"
    R"("strokes":[{"points":[{"x":12.0,"y":1e16,"t":1.5e-7,"p":0.5},{"x":-3.25,"y":0.1,"t":2.0,"p":1.0}]},)"
    R"({"points":[{"x":0.30000000000000004,"y":0.0,"t":3.0,"p":0.0}]}]})";

// The same capture as kCanonical, in code. The sum 0.1 + 0.2 is not exactly 0.3 in binary, which
// is what puts 0.30000000000000004 in the text and shows that no digit is lost.
SignatureCapture canonical_capture() {
  return SignatureCapture{1,
                          500.0,
                          200.5,
                          "pen",
                          true,
                          {{{{12.0, 1e16, 1.5e-7, 0.5}, {-3.25, 0.1, 2.0, 1.0}}}, {{{0.1 + 0.2, 0.0, 3.0, 0.0}}}}};
}

TEST(SignatureCaptureJson, WritesCompactTextInFieldOrderAndReadsItBackByteForByte) {
  EXPECT_EQ(json::to_string(canonical_capture()), kCanonical);
  auto back = json::from_string<SignatureCapture>(kCanonical);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, canonical_capture());
  // Writing the parsed value again shows that the text is a fixed point, which equality of the
  // values alone would not prove.
  EXPECT_EQ(json::to_string(*back), kCanonical);
}

TEST(SignatureCaptureJson, ArrayFormsAndMixedFormsReadAsTheSameCapture) {
  // In array form each record lists its fields by position, and a stroke is an array with one
  // element, its list of points. The first point stops after t, so its pressure takes the default
  // of 0.5, the same value kCanonical spells out. Whole numbers are accepted for the decimal
  // fields.
  const char* arrays = R"([1,500,200.5,"pen",true,[[[[12,1e16,1.5e-7],[-3.25,0.1,2,1]]],[[[0.30000000000000004,0,3,0]]]]])";
  const char* mixed =
      R"({"strokes":[[[[12,1e16,1.5e-7,0.5],{"t":2,"y":0.1,"x":-3.25,"p":1}]],{"points":[[0.30000000000000004,0,3,0]]}],)"
      R"("has_pressure":true,"pointer_type":"pen","surface_height":200.5,"surface_width":500,"version":1})";
  for (const char* text : {arrays, mixed}) {
    auto c = json::from_string<SignatureCapture>(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message;
    EXPECT_EQ(json::to_string(*c), kCanonical) << text;
  }
}

TEST(SignatureCaptureJson, MissingPressureIsOneHalfAndUnknownKeysAreIgnoredAtEveryLevel) {
  auto c = json::from_string<SignatureCapture>(
      R"({"version":1,"surface_width":10,"surface_height":10,"pointer_type":"touch","has_pressure":false,"app":"x",)"
      R"("strokes":[{"points":[{"x":1,"y":2,"t":3,"force":9}],"colour":"red"}]})");
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_EQ(c->strokes.size(), 1u);
  // The pressure default applies even though has_pressure is false, and the rewritten text then
  // states it outright.
  EXPECT_EQ(c->strokes[0].points[0], (SignaturePoint{1, 2, 3, 0.5}));
  EXPECT_EQ(json::to_string(*c),
            R"({"version":1,"surface_width":10.0,"surface_height":10.0,"pointer_type":"touch","has_pressure":false,)"
            R"("strokes":[{"points":[{"x":1.0,"y":2.0,"t":3.0,"p":0.5}]}]})");
}

TEST(SignatureCaptureJson, ReadsTheSameFromAValueBufferedInALargerDocument) {
  // Wraps the canonical text in an outer object, so that the capture is read from an already
  // parsed value and not straight from text.
  auto doc = json::parse(std::string(R"({"id":"g1","capture":)") + kCanonical + "}");
  ASSERT_TRUE(doc);
  auto c = json::from_value<SignatureCapture>((*doc)["capture"]);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, canonical_capture());
}

TEST(SignatureCaptureJson, RefusesMalformedDocuments) {
  // The object is left open on purpose: each case adds its remaining fields and the closing brace.
  const std::string head = R"({"version":1,"surface_width":1,"surface_height":1,"pointer_type":"pen",)";
  struct Case {
    std::string text;
    std::optional<std::string> message;  // checked when given
  };
  // A point in array form needs three or four numbers, so [1,2] and a list of five are both
  // refused. A pressure may be left out but not be null. The version must be an integer that fits
  // 32 unsigned bits: 1.0, -1 and 4294967296 fail.
  const std::vector<Case> cases = {
      {head + R"("strokes":[]})", "missing field `has_pressure`"},
      {head + R"("has_pressure":true})", "missing field `strokes`"},
      {head + R"("has_pressure":true,"strokes":[{}]})", "missing field `points`"},
      {head + R"("has_pressure":true,"strokes":[{"points":[{"x":1,"t":2}]}]})", "missing field `y`"},
      {head + R"("has_pressure":true,"has_pressure":true,"strokes":[]})", std::nullopt},
      {head + R"("has_pressure":true,"strokes":[{"points":[{"x":1,"x":1,"y":2,"t":3}]}]})", std::nullopt},
      {head + R"("has_pressure":1,"strokes":[]})", std::nullopt},
      {head + R"("has_pressure":true,"strokes":[{"points":[{"x":"1","y":2,"t":3}]}]})", std::nullopt},
      {head + R"("has_pressure":true,"strokes":[{"points":[{"x":1,"y":2,"t":3,"p":null}]}]})", std::nullopt},
      {head + R"("has_pressure":true,"strokes":[{"points":[[1,2]]}]})", std::nullopt},
      {head + R"("has_pressure":true,"strokes":[{"points":[[1,2,3,0.5,9]]}]})", std::nullopt},
      {head + R"("has_pressure":true,"strokes":[[]]})", std::nullopt},
      {head + R"("has_pressure":true,"strokes":null})", std::nullopt},
      {R"([1,1,1,"pen",true])", std::nullopt},
      {R"({"version":1.0,"surface_width":1,"surface_height":1,"pointer_type":"pen","has_pressure":true,"strokes":[]})",
       std::nullopt},
      {R"({"version":-1,"surface_width":1,"surface_height":1,"pointer_type":"pen","has_pressure":true,"strokes":[]})",
       std::nullopt},
      {R"({"version":4294967296,"surface_width":1,"surface_height":1,"pointer_type":"pen","has_pressure":true,)"
       R"("strokes":[]})",
       std::nullopt},
      {"[1,1,1,\"pen\",true,[]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = json::from_string<SignatureCapture>(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.message) {
      EXPECT_EQ(r.error().message, *c.message) << c.text;
    }
  }
  // 4294967295 is 2^32 - 1, the largest version that can be read. Reading does not judge the
  // version; refusing an unsupported one is left to validate.
  auto widest = json::from_string<SignatureCapture>(
      R"({"version":4294967295,"surface_width":1,"surface_height":1,"pointer_type":"pen","has_pressure":true,"strokes":[]})");
  ASSERT_TRUE(widest);
  EXPECT_EQ(widest->version, 4294967295u);
}

// ---------------------------------------------------------------------------
// Validation

// Points on a slanted line, one every 10 ms, split into equal strokes.
SignatureCapture line_capture(std::size_t strokes, std::size_t per_stroke) {
  SignatureCapture c{1, 500.0, 200.0, "pen", false, {}};
  std::size_t i = 0;
  for (std::size_t s = 0; s < strokes; ++s) {
    SignatureStroke stroke;
    for (std::size_t k = 0; k < per_stroke; ++k, ++i) {
      stroke.points.push_back({static_cast<double>(i), static_cast<double>(i % 7), 10.0 * static_cast<double>(i), 0.5});
    }
    c.strokes.push_back(std::move(stroke));
  }
  return c;
}

// Sixteen points zigzagging between two corners of a w × h box.
SignatureCapture box_capture(double w, double h) {
  SignatureCapture c{1, 500.0, 200.0, "mouse", false, {{}}};
  for (int i = 0; i < 16; ++i) {
    const bool far = i % 2 == 1;
    c.strokes[0].points.push_back({far ? w : 0.0, far ? h : 0.0, 10.0 * i, 0.5});
  }
  return c;
}

// Sixteen points from t 0 to 150 with the second stroke starting at 80: a valid capture on the
// lower limits of count and duration. Cases that remove points or shorten the time will fail for
// that reason first.
SignatureCapture base() { return line_capture(2, 8); }

// Indices are not checked; base() has strokes 0 and 1 with points 0 to 7.
SignaturePoint& pt(SignatureCapture& c, std::size_t stroke, std::size_t index) {
  return c.strokes[stroke].points[index];
}

// Some cases break two rules at once to fix the order: version before strokes, surface before
// pointer type, total points before short strokes. Within a point, finiteness comes before bounds
// and bounds before pressure, and a point is checked fully before the next one.
TEST(SignatureCaptureValidation, EachCheckGivesItsErrorInOrder) {
  using Mutate = std::function<SignatureCapture()>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The capture is copied into the closure and altered when the case runs. The alteration stays in
  // that copy, so a second call would apply it again; the loop below calls each closure once.
  auto with = [](std::function<void(SignatureCapture&)> f, SignatureCapture c = base()) {
    return [f, c]() mutable {
      f(c);
      return c;
    };
  };
  struct Case {
    const char* name;
    Mutate capture;
    std::optional<CaptureError> expected;  // none: the capture is valid
  };
  // The limits themselves are accepted and the value just past them is refused, as with 64 and 65
  // strokes, 8000 and 8001 points, or durations of 150 and 149.9 ms. Times must increase strictly,
  // from one stroke to the next as well. In the speed cases the second point is placed 1 ms after
  // the first, so its distance in units is also its speed.
  const std::vector<Case> cases = {
      {"base", base, std::nullopt},
      {"version 2", with([](auto& c) { c.version = 2; }), CaptureError::UnsupportedVersion},
      {"version 0", with([](auto& c) { c.version = 0; }), CaptureError::UnsupportedVersion},
      {"version 2 without strokes", with([](auto& c) { c.version = 2, c.strokes.clear(); }),
       CaptureError::UnsupportedVersion},
      {"width 0", with([](auto& c) { c.surface_width = 0; }), CaptureError::BadSurface},
      {"width -1", with([](auto& c) { c.surface_width = -1; }), CaptureError::BadSurface},
      {"width 10000.5", with([](auto& c) { c.surface_width = 10000.5; }), CaptureError::BadSurface},
      {"width NaN", with([=](auto& c) { c.surface_width = nan; }), CaptureError::BadSurface},
      {"height infinite", with([=](auto& c) { c.surface_height = inf; }), CaptureError::BadSurface},
      {"height 0 and bad pointer", with([](auto& c) { c.surface_height = 0, c.pointer_type = "x"; }),
       CaptureError::BadSurface},
      {"width 10000", with([](auto& c) { c.surface_width = 10000; }), std::nullopt},
      {"width subnormal", with([](auto& c) { c.surface_width = 5e-324; }), std::nullopt},
      {"pointer Pen", with([](auto& c) { c.pointer_type = "Pen"; }), CaptureError::BadPointerType},
      {"pointer empty", with([](auto& c) { c.pointer_type = ""; }), CaptureError::BadPointerType},
      {"pointer touch", with([](auto& c) { c.pointer_type = "touch"; }), std::nullopt},
      {"pointer unknown", with([](auto& c) { c.pointer_type = "unknown"; }), std::nullopt},
      {"no strokes", with([](auto& c) { c.strokes.clear(); }), CaptureError::NoStrokes},
      {"64 strokes", [] { return line_capture(64, 2); }, std::nullopt},
      {"65 strokes", [] { return line_capture(65, 2); }, CaptureError::TooManyStrokes},
      {"8000 points", [] { return line_capture(1, 8000); }, std::nullopt},
      {"8001 points", [] { return line_capture(1, 8001); }, CaptureError::TooManyPoints},
      {"8001 points with a one-point stroke",
       with([](auto& c) { c.strokes.push_back({{{9000, 0, 90000, 0.5}}}); }, line_capture(1, 8000)),
       CaptureError::TooManyPoints},
      {"one-point stroke", with([](auto& c) { c.strokes.push_back({{{200, 0, 1000, 0.5}}}); }),
       CaptureError::StrokeTooShort},
      {"empty stroke", with([](auto& c) { c.strokes.insert(c.strokes.begin(), SignatureStroke{}); }),
       CaptureError::StrokeTooShort},
      {"16 points", [] { return line_capture(1, 16); }, std::nullopt},
      {"15 points", [] { return line_capture(1, 15); }, CaptureError::TooFewPoints},
      {"x NaN", with([=](auto& c) { pt(c, 1, 3).x = nan; }), CaptureError::NotFinite},
      {"y infinite", with([=](auto& c) { pt(c, 0, 0).y = -inf; }), CaptureError::NotFinite},
      {"t NaN", with([=](auto& c) { pt(c, 0, 5).t = nan; }), CaptureError::NotFinite},
      {"p NaN and x out of bounds", with([=](auto& c) { pt(c, 0, 2).p = nan, pt(c, 0, 2).x = 20000; }),
       CaptureError::NotFinite},
      {"bad pressure before a NaN", with([=](auto& c) { pt(c, 0, 1).p = 2, pt(c, 1, 0).x = nan; }),
       CaptureError::BadPressure},
      {"t -1", with([](auto& c) { pt(c, 0, 0).t = -1; }), CaptureError::OutOfBounds},
      {"x 10000.001", with([](auto& c) { pt(c, 1, 7).x = 10000.001; }), CaptureError::OutOfBounds},
      {"y -10000.5", with([](auto& c) { pt(c, 1, 7).y = -10000.5; }), CaptureError::OutOfBounds},
      {"out of bounds with bad pressure", with([](auto& c) { pt(c, 0, 4).x = 10001, pt(c, 0, 4).p = 3; }),
       CaptureError::OutOfBounds},
      {"x from -10000",
       with([](auto& c) {
         // x runs from 0 to 15 in base(), so it becomes -10000 to -9985 and touches the lower
         // bound.
         for (auto& s : c.strokes)
           for (auto& p : s.points) p.x -= 10000;
       }),
       std::nullopt},
      {"x 900 on a surface 500 wide",
       with([](auto& c) {
         // x becomes 890 to 905, beyond the surface width of 500. Coordinates are held to the
         // fixed range of 10000 either way, not to the surface.
         for (auto& s : c.strokes)
           for (auto& p : s.points) p.x += 890;
       }),
       std::nullopt},
      {"p 1", with([](auto& c) { pt(c, 0, 3).p = 1; }), std::nullopt},
      {"p 0", with([](auto& c) { pt(c, 0, 3).p = 0; }), std::nullopt},
      {"p 1.0001", with([](auto& c) { pt(c, 0, 3).p = 1.0001; }), CaptureError::BadPressure},
      {"p -0.1", with([](auto& c) { pt(c, 1, 3).p = -0.1; }), CaptureError::BadPressure},
      {"equal times in a stroke", with([](auto& c) { pt(c, 0, 3).t = pt(c, 0, 2).t; }),
       CaptureError::TimeNotIncreasing},
      {"time going back", with([](auto& c) { pt(c, 1, 3).t = 5; }), CaptureError::TimeNotIncreasing},
      {"stroke starting when the last ended", with([](auto& c) { pt(c, 1, 0).t = pt(c, 0, 7).t; }),
       CaptureError::TimeNotIncreasing},
      {"duration 150", [] { return line_capture(1, 16); }, std::nullopt},
      {"duration 149.9", with([](auto& c) { pt(c, 0, 15).t = 149.9; }, line_capture(1, 16)), CaptureError::TooBrief},
      {"duration 120000 from t 500",
       with(
           [](auto& c) {
             // Duration counts from the first point and not from zero: 120500 - 500 = 120000,
             // exactly the maximum.
             for (auto& p : c.strokes[0].points) p.t += 500;
             pt(c, 0, 15).t = 120500;
           },
           line_capture(1, 16)),
       std::nullopt},
      {"duration 120000.1", with([](auto& c) { pt(c, 0, 15).t = 120000.1; }, line_capture(1, 16)),
       CaptureError::TooLong},
      {"box 6 by 4", [] { return box_capture(6, 4); }, std::nullopt},
      {"box 6 by 3.9", [] { return box_capture(6, 3.9); }, CaptureError::Degenerate},
      {"101 units in 1 ms", with([](auto& c) { pt(c, 0, 1) = {pt(c, 0, 0).x + 101, pt(c, 0, 0).y, 1, 0.5}; }),
       CaptureError::Impossible},
      {"100 units in 1 ms", with([](auto& c) { pt(c, 0, 1) = {pt(c, 0, 0).x + 100, pt(c, 0, 0).y, 1, 0.5}; }),
       std::nullopt},
      {"a fast jump between strokes",
       with([](auto& c) {
         // The pen travels about 5000 units in 1 ms here, but between two strokes. Speed is judged
         // only inside a stroke, where the shift changes no distance.
         for (auto& p : c.strokes[1].points) p.x += 5000;
         pt(c, 1, 0).t = pt(c, 0, 7).t + 1;
       }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = c.capture().validate();
    if (c.expected) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name << ": got " << signature::capture::json_name(r.error());
    } else {
      // The streamed text is evaluated only on failure, so error() is not read from a valid
      // result.
      EXPECT_TRUE(r) << c.name << ": got " << signature::capture::json_name(r.error());
    }
  }
}

// Calls the gesture check directly, because validate refuses a capture without strokes earlier, as
// NoStrokes. Having no points must give an error and not a read of a missing first point.
TEST(SignatureCaptureValidation, GestureCheckOfNoPointsIsDegenerate) {
  auto r = SignatureCapture::validate_gesture({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CaptureError::Degenerate);
}

TEST(SignatureCaptureValidation, ErrorsCarryTheirJsonNameAndFrenchText) {
  struct Case {
    CaptureError error;
    const char* name;
    const char* text;
  };
  // The names are the JSON form of the errors, so changing one breaks whoever reads them. In the
  // pressure text the literal is split after \x93, since the 1 that follows would otherwise be
  // taken as part of the hex escape.
  const Case cases[] = {
      {CaptureError::UnsupportedVersion, "unsupported_version", "Format de capture inconnu."},
      {CaptureError::BadSurface, "bad_surface", "Dimensions de la zone de signature invalides."},
      {CaptureError::BadPointerType, "bad_pointer_type", "Type de pointeur inconnu."},
      {CaptureError::NoStrokes, "no_strokes", "Aucun trait n'a été tracé."},
      {CaptureError::TooManyStrokes, "too_many_strokes", "Trop de traits pour une signature."},
      {CaptureError::StrokeTooShort, "stroke_too_short", "Un trait ne contient qu'un seul point."},
      {CaptureError::TooFewPoints, "too_few_points", "Geste trop court pour être exploitable."},
      {CaptureError::TooManyPoints, "too_many_points", "Trop de points capturés."},
      {CaptureError::NotFinite, "not_finite", "Coordonnées ou horodatages non numériques."},
      {CaptureError::OutOfBounds, "out_of_bounds", "Un point tombe hors de la zone de signature."},
      {CaptureError::BadPressure, "bad_pressure", "Pression hors de l'intervalle 0\xE2\x80\x93" "1."},
      {CaptureError::TimeNotIncreasing, "time_not_increasing", "Les horodatages ne progressent pas."},
      {CaptureError::TooBrief, "too_brief", "Signature tracée trop vite pour porter une dynamique."},
      {CaptureError::TooLong, "too_long", "Tracé trop long pour une signature."},
      {CaptureError::Degenerate, "degenerate", "Le tracé n'a pratiquement aucune étendue."},
      {CaptureError::Impossible, "impossible", "Vitesse de tracé impossible pour une main."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signature::capture::json_name(c.error), c.name);
    EXPECT_EQ(signature::capture::display_text(c.error), c.text) << c.name;
    // The error is written as a bare JSON string and must read back to the same value.
    EXPECT_EQ(json::to_string(c.error), std::string("\"") + c.name + "\"");
    auto back = json::from_string<CaptureError>(std::string("\"") + c.name + "\"");
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.error);
  }
}

// ---------------------------------------------------------------------------
// Summary

TEST(SignatureCaptureSummary, FiguresOfStrokesOfThreeAndFivePoints) {
  // Gaps between strokes count in the duration but not in the pen-down time: 1160 - 1000 = 160 ms
  // against 40 + 60 = 100 ms. The mean interval divides those 100 ms by the 2 + 4 steps inside
  // strokes.
  SignatureCapture c{1, 300.0, 100.0, "pen", true, {}};
  c.strokes.push_back({{{10, 20, 1000, 0.5}, {13, 24, 1010, 0.5}, {20, 30, 1040, 0.5}}});  // 5 units in 10 ms
  // The second and third points are identical, with no time between them. That step counts as an
  // interval but must not produce a speed, which would be zero divided by zero. The peak comes
  // from the last step, 20 by 32 units in 10 ms.
  c.strokes.push_back({{{50, 5, 1100, 0.5}, {60, 5, 1110, 0.5}, {60, 5, 1110, 0.5}, {70, 8, 1150, 0.5},
                        {90, 40, 1160, 0.5}}});
  const CaptureSummary s = c.summarize();
  EXPECT_EQ(s.strokes, 2u);
  EXPECT_EQ(s.points, 8u);
  EXPECT_DOUBLE_EQ(s.duration_ms, 160.0);
  EXPECT_DOUBLE_EQ(s.pen_down_ms, 100.0);
  EXPECT_DOUBLE_EQ(s.mean_interval_ms, 100.0 / 6.0);
  EXPECT_DOUBLE_EQ(s.width, 80.0);
  EXPECT_DOUBLE_EQ(s.height, 35.0);
  EXPECT_DOUBLE_EQ(s.peak_speed, std::hypot(20.0, 32.0) / 10.0);
  EXPECT_TRUE(s.has_pressure);
  // The first 64 characters cover the first four fields and stop before the mean interval, 100 /
  // 6, which has no short decimal form.
  EXPECT_EQ(json::to_string(s).substr(0, 64), R"({"strokes":2,"points":8,"duration_ms":160.0,"pen_down_ms":100.0,)");
}

TEST(SignatureCaptureSummary, EmptyStrokesGiveZeroFigures) {
  SignatureCapture none{1, 10, 10, "pen", false, {}};
  // Equality with a default summary covers all the figures at once, has_pressure included, so the
  // capture sets it to false.
  EXPECT_EQ(none.summarize(), CaptureSummary{});

  // Empty strokes still count as strokes. The middle one lasts 25 - 5 = 20 ms over a single
  // interval and covers hypot(3, 4) = 5 units, hence a speed of 5 / 20 = 0.25.
  SignatureCapture hollow{1, 10, 10, "pen", false, {{}, {{{1, 1, 5, 0.5}, {4, 5, 25, 0.5}}}, {}}};
  const CaptureSummary s = hollow.summarize();
  EXPECT_EQ(s.strokes, 3u);
  EXPECT_EQ(s.points, 2u);
  EXPECT_EQ(s.duration_ms, 0.0);  // the first stroke has no point
  EXPECT_EQ(s.pen_down_ms, 20.0);
  EXPECT_EQ(s.mean_interval_ms, 20.0);
  EXPECT_EQ(s.peak_speed, 0.25);

  SignatureCapture single{1, 10, 10, "pen", false, {{{{3, 4, 7, 0.5}}}}};
  // A single point has no interval, and the mean must be 0 instead of a division by zero.
  EXPECT_EQ(single.summarize().mean_interval_ms, 0.0);
  EXPECT_EQ(single.summarize().width, 0.0);
}

}  // namespace
