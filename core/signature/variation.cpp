/*
 * Makes a slightly different signature model from a fitted one by moving the parameters of its
 * pulses at random within bounds. The model must first have a pulse, converged fits and high
 * enough figures, so a refusal depends on the model and not on the seed. One generator, seeded
 * once per call, then serves the segments and their pulses in order; changing the number or order
 * of the draws changes what a given seed yields. The quality figures are computed anew from the
 * moved pulses, then pooled.
 */
#include "core/signature/variation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "core/signature/reconstruct.hpp"

namespace velk_core::signature::variation {

namespace {

// A power of two, so dividing a 53-bit integer by it is exact and the largest quotient is 1 -
// 2^-53, never 1.
constexpr double kTwoPow53 = 9007199254740992.0;
// Figures of a fit without pulses: nothing is left unexplained.
constexpr double kAllGoodDb = 120.0;

// Time width of a pulse: between the two instants where its speed is at half
// its peak. Kept as a difference of two times rather than simplified, so the
// variants of stored models do not move by a rounding.
double time_width(const lognormal::LognormalStroke& p) {
  const double m = std::exp(p.mu - p.sigma * p.sigma);
  const double w = (p.t0 + m * std::exp(lognormal::kHalfHeight * p.sigma)) -
                   (p.t0 + m * std::exp(-lognormal::kHalfHeight * p.sigma));
  // An overflowing exponential or a parameter that is not a number gives 0, and `perturb` then
  // adds no onset shift.
  return std::isfinite(w) && w > 0.0 ? w : 0.0;
}

VariationError refusal(const extract::Decomposition& d, VariationError::Kind kind) {
  return VariationError{kind, d.quality[0]};
}

}  // namespace

std::uint64_t SplitMix64::next() {
  state_ += kGoldenGamma;
  // The mixing works on a copy: after n steps the state is just seed + n * kGoldenGamma, modulo
  // 2^64.
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double SplitMix64::uniform() { return static_cast<double>(next() >> 11) / kTwoPow53; }

double SplitMix64::signed_unit() { return 2.0 * uniform() - 1.0; }

std::string VariationError::display_text() const {
  if (kind == Kind::Unconverged) {
    return std::string(extract::AnalysisError{extract::AnalysisError::Kind::Unconverged}.display_text());
  }
  char figure[64];
  std::snprintf(figure, sizeof figure, "%.1f", speed_db);
  return std::string("Le modèle ne reproduit pas le geste d'assez près (") + figure +
         " dB) pour en tirer une variante.";
}

lognormal::LognormalStroke perturb(const lognormal::LognormalStroke& pulse, const Amplitudes& amplitudes,
                                   SplitMix64& random) {
  double r[6];
  // All six are drawn up front, even for an amplitude of 0, so the amplitudes never alter which
  // draws the next pulse gets.
  for (double& x : r) x = random.signed_unit();

  lognormal::LognormalStroke out = pulse;
  out.theta_start = pulse.theta_start + amplitudes.angle * r[0];
  // The swept angle is varied rather than the end direction, and is held within half a turn: with
  // the default amplitude, a sweep of 3.12 and a draw of 0.5 give 3.15, cut to pi.
  const double sweep = std::clamp((pulse.theta_end - pulse.theta_start) + amplitudes.angle * r[1],
                                  -std::numbers::pi, std::numbers::pi);
  out.theta_end = out.theta_start + sweep;
  out.D = pulse.D * (1.0 + amplitudes.D * r[2]);
  // With the default amplitude, a width of 100 and a draw of 0.5 shift the onset by 100 * 0.15 *
  // 0.5 = 7.5.
  out.t0 = pulse.t0 + time_width(pulse) * amplitudes.t0 * r[3];
  out.mu = pulse.mu + amplitudes.mu * r[4];
  out.sigma = std::clamp(pulse.sigma * (1.0 + amplitudes.sigma * r[5]), lognormal::kMinSigma, lognormal::kMaxSigma);
  return out;
}

Result<extract::Decomposition, VariationError> variant(const extract::Decomposition& decomposition,
                                                       std::uint64_t seed) {
  return variant_within(decomposition, seed, Amplitudes{});
}

Result<extract::Decomposition, VariationError> variant_within(const extract::Decomposition& decomposition,
                                                              std::uint64_t seed, const Amplitudes& amplitudes) {
  const auto& fits = decomposition.fits;
  const bool any_pulse = std::any_of(fits.begin(), fits.end(), [](const auto& f) { return !f.pulses.empty(); });
  // Comes first because the convergence test below would pass on an empty list of fits.
  if (!any_pulse) return err(refusal(decomposition, VariationError::Kind::Quality));
  if (std::any_of(fits.begin(), fits.end(), [](const auto& f) { return !f.converged; }))
    return err(refusal(decomposition, VariationError::Kind::Unconverged));
  // Written so that a figure that is not a number is refused too.
  if (!(decomposition.quality[0] >= kMinQualityDb) || !(decomposition.quality[1] >= kMinQualityDb))
    return err(refusal(decomposition, VariationError::Kind::Quality));

  SplitMix64 random(seed);
  extract::Decomposition out;
  out.fits.reserve(fits.size());
  for (const auto& fit : fits) {
    extract::SegmentFit& moved = out.fits.emplace_back();
    moved.segment = fit.segment;
    moved.converged = fit.converged;
    moved.pulses.reserve(fit.pulses.size());
    for (const auto& pulse : fit.pulses) moved.pulses.push_back(perturb(pulse, amplitudes, random));
    moved.quality = moved.pulses.empty()
                        ? extract::Quality{kAllGoodDb, kAllGoodDb, kAllGoodDb}
                        : reconstruct::quality_of(reconstruct::energies(moved.segment, moved.pulses));
  }
  out.quality = reconstruct::pooled_quality(out.fits);
  out.pointer_type = decomposition.pointer_type;
  out.surface_width = decomposition.surface_width;
  out.surface_height = decomposition.surface_height;
  out.has_pressure = decomposition.has_pressure;
  return out;
}

}  // namespace velk_core::signature::variation
