#include "core/signature/variation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "core/signature/extract.hpp"
#include "core/signature/reconstruct.hpp"
#include "tests/core/signature/gesture_maker.hpp"

namespace {

using namespace velk_core::signature;
using extract::Decomposition;
using extract::SegmentFit;
using lognormal::LognormalStroke;
using variation::Amplitudes;
using variation::SplitMix64;
using variation::VariationError;

constexpr double kPi = std::numbers::pi;

// A real model: two strokes of a few pulses, decomposed.
const Decomposition& modelled() {
  static const Decomposition d = [] {
    const auto capture = velk_test::make_gesture({
        {100, 200, 0, 700, {{120, 0.00, -1.7, 0.30, 0.2, 0.9}, {90, 0.18, -1.5, 0.25, 1.6, 2.6}}},
        {300, 150, 900, 1500, {{80, 0.90, -1.6, 0.28, -0.4, 0.3}, {110, 1.08, -1.4, 0.22, 2.2, 1.4}}},
    });
    auto r = extract::decompose(capture);
    if (!r) ADD_FAILURE() << r.error().display_text();
    return r ? *r : Decomposition{};
  }();
  return d;
}

// A model whose figures are given, not measured: only the gate reads them.
Decomposition with_figures(double speed, double velocity, bool converged = true) {
  Decomposition d;
  SegmentFit fit;
  fit.pulses = {{50, 0.1, -1.6, 0.3, 0.0, 1.0}};
  fit.converged = converged;
  d.fits = {fit};
  d.quality = {speed, velocity, 5.0};
  return d;
}

TEST(SplitMix64, GivesThePublishedSequence) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
  EXPECT_EQ(g.state(), 3 * SplitMix64::kGoldenGamma);

  SplitMix64 top(0);
  // The first output's top 53 bits over 2^53.
  EXPECT_DOUBLE_EQ(top.uniform(), static_cast<double>(0xE220A8397B1DCDAFULL >> 11) / 9007199254740992.0);
  EXPECT_DOUBLE_EQ(top.signed_unit(), 2.0 * (static_cast<double>(0x6E789E6AA1B965F4ULL >> 11) / 9007199254740992.0) - 1.0);
}

TEST(VariantGate, RefusesModelsThatReproduceTheirGestureBadly) {
  struct Case {
    double speed, velocity;
    bool varied;
    const char* shown;
  };
  for (const Case& c : {Case{11.99, 30.0, false, "12.0"}, Case{12.0, 12.0, true, ""}, Case{30.0, 11.99, false, "30.0"},
                        Case{-3.25, 40.0, false, "-3.2"}, Case{std::numeric_limits<double>::quiet_NaN(), 40.0, false, "nan"},
                        Case{40.0, 40.0, true, ""}}) {
    const auto r = variation::variant(with_figures(c.speed, c.velocity), 1);
    ASSERT_EQ(r.ok(), c.varied) << c.speed << " / " << c.velocity;
    if (c.varied) continue;
    EXPECT_EQ(r.error().kind, VariationError::Kind::Quality);
    EXPECT_EQ(r.error().display_text(), std::string("Le modèle ne reproduit pas le geste d'assez près (") + c.shown +
                                            " dB) pour en tirer une variante.");
  }
}

TEST(VariantGate, RefusesModelsWithoutPulsesOrWithAnUnconvergedFit) {
  Decomposition none = with_figures(50, 50);
  none.fits[0].pulses.clear();
  none.fits.push_back(none.fits[0]);
  ASSERT_FALSE(variation::variant(none, 1).ok());
  EXPECT_EQ(variation::variant(none, 1).error(), (VariationError{VariationError::Kind::Quality, 50.0}));
  none.fits.clear();
  EXPECT_FALSE(variation::variant(none, 1).ok());

  Decomposition unconverged = with_figures(50, 50);
  unconverged.fits.push_back(unconverged.fits[0]);
  unconverged.fits[1].converged = false;
  const auto r = variation::variant(unconverged, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, VariationError::Kind::Unconverged);
  // Not the quality sentence with a good-looking figure in it.
  EXPECT_EQ(r.error().display_text(),
            extract::AnalysisError{extract::AnalysisError::Kind::Unconverged}.display_text());
}

TEST(Variant, SameSeedSameVariantAndNeighbouringSeedsDiffer) {
  const Decomposition& d = modelled();
  ASSERT_GE(d.fits.size(), 2u);
  const auto a = variation::variant(d, 77);
  const auto b = variation::variant(d, 77);
  const auto c = variation::variant(d, 78);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  ASSERT_EQ(a->fits.size(), d.fits.size());
  for (std::size_t f = 0; f < d.fits.size(); ++f) {
    EXPECT_EQ(a->fits[f].segment, d.fits[f].segment);
    EXPECT_EQ(a->fits[f].converged, d.fits[f].converged);
    ASSERT_EQ(a->fits[f].pulses.size(), d.fits[f].pulses.size());
    for (std::size_t p = 0; p < d.fits[f].pulses.size(); ++p) {
      EXPECT_NE(a->fits[f].pulses[p], d.fits[f].pulses[p]);
      EXPECT_NE(a->fits[f].pulses[p], c->fits[f].pulses[p]);
    }
  }
  EXPECT_EQ(a->pointer_type, d.pointer_type);
  EXPECT_EQ(a->surface_width, d.surface_width);
  EXPECT_EQ(a->surface_height, d.surface_height);
  EXPECT_EQ(a->has_pressure, d.has_pressure);
}

TEST(Variant, OneGeneratorRunsOnAcrossFitsAndFiguresAreRemeasured) {
  Decomposition d = modelled();
  // A fit without pulses between the two modelled ones draws nothing.
  SegmentFit still = d.fits[0];
  still.pulses.clear();
  d.fits.insert(d.fits.begin() + 1, still);
  const auto v = variation::variant(d, 5);
  ASSERT_TRUE(v.ok());

  SplitMix64 random(5);
  for (std::size_t f = 0; f < d.fits.size(); ++f) {
    for (std::size_t p = 0; p < d.fits[f].pulses.size(); ++p) {
      EXPECT_EQ(v->fits[f].pulses[p], variation::perturb(d.fits[f].pulses[p], Amplitudes{}, random)) << f << "/" << p;
    }
    const auto& moved = v->fits[f];
    const extract::Quality expected = moved.pulses.empty()
                                          ? extract::Quality{120, 120, 120}
                                          : reconstruct::quality_of(reconstruct::energies(moved.segment, moved.pulses));
    EXPECT_EQ(moved.quality, expected);
  }
  EXPECT_EQ(v->quality, reconstruct::pooled_quality(v->fits));
  // A variant is near its model, not a copy of it.
  EXPECT_NE(v->quality, d.quality);
  EXPECT_GT(v->quality[1], 5.0);
}

TEST(Perturb, ChangesStayWithinTheirAmplitudes) {
  const Amplitudes amp;
  const LognormalStroke pulse{80, 0.4, -1.6, 0.3, 0.5, 2.0};
  const double m = std::exp(pulse.mu - pulse.sigma * pulse.sigma);
  const double width = m * (std::exp(lognormal::kHalfHeight * pulse.sigma) - std::exp(-lognormal::kHalfHeight * pulse.sigma));
  for (std::uint64_t seed = 0; seed < 2000; ++seed) {
    SplitMix64 random(seed * 0x9E3779B97F4A7C15ULL + 3);
    SplitMix64 six_on = random;
    for (int i = 0; i < 6; ++i) six_on.next();
    const LognormalStroke p = variation::perturb(pulse, amp, random);
    ASSERT_EQ(random.state(), six_on.state());
    ASSERT_LE(std::abs(p.theta_start - pulse.theta_start), amp.angle);
    ASSERT_LE(std::abs((p.theta_end - p.theta_start) - (pulse.theta_end - pulse.theta_start)), amp.angle + 1e-12);
    ASSERT_LE(std::abs(p.D / pulse.D - 1.0), amp.D + 1e-12);
    ASSERT_LE(std::abs(p.t0 - pulse.t0), amp.t0 * width + 1e-12);
    ASSERT_LE(std::abs(p.mu - pulse.mu), amp.mu + 1e-12);
    ASSERT_LE(std::abs(p.sigma / pulse.sigma - 1.0), amp.sigma + 1e-12);
  }
}

TEST(Perturb, WithoutAmplitudesOnlyTheClampsAct) {
  const Amplitudes none{0, 0, 0, 0, 0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    LognormalStroke in, out;
  };
  for (const Case& c : {
           Case{{80, 0.4, -1.6, 0.3, 0.5, 2.0}, {80, 0.4, -1.6, 0.3, 0.5, 2.0}},
           Case{{80, 0.4, -1.6, 0.01, 0.5, 2.0}, {80, 0.4, -1.6, 0.05, 0.5, 2.0}},
           Case{{80, 0.4, -1.6, 1.5, 0.5, 2.0}, {80, 0.4, -1.6, 0.9, 0.5, 2.0}},
           // A sweep wider than half a turn is turned back to half a turn.
           Case{{80, 0.4, -1.6, 0.3, 0.0, 4.0}, {80, 0.4, -1.6, 0.3, 0.0, kPi}},
           Case{{80, 0.4, -1.6, 0.3, 1.0, -3.0}, {80, 0.4, -1.6, 0.3, 1.0, 1.0 - kPi}},
       }) {
    SplitMix64 random(9);
    const LognormalStroke p = variation::perturb(c.in, none, random);
    EXPECT_EQ(p.D, c.out.D);
    EXPECT_EQ(p.t0, c.out.t0);
    EXPECT_EQ(p.mu, c.out.mu);
    EXPECT_EQ(p.sigma, c.out.sigma);
    EXPECT_EQ(p.theta_start, c.out.theta_start);
    EXPECT_DOUBLE_EQ(p.theta_end, c.out.theta_end);
  }

  // With the default amplitudes the sweep still stays within half a turn.
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    SplitMix64 random(seed);
    const LognormalStroke p = variation::perturb({80, 0.4, -1.6, 0.3, 0.0, 4.0}, Amplitudes{}, random);
    ASSERT_LE(p.theta_end - p.theta_start, kPi);
  }

  // A pulse that is not a number is varied arithmetically like any other.
  SplitMix64 random(9);
  const LognormalStroke broken = variation::perturb({nan, 0.4, nan, 0.3, 0.0, 1.0}, Amplitudes{}, random);
  EXPECT_TRUE(std::isnan(broken.D));
  EXPECT_TRUE(std::isnan(broken.mu));
  EXPECT_EQ(broken.t0, 0.4);  // no width, no shift
  EXPECT_TRUE(std::isfinite(broken.sigma));
}

}  // namespace
