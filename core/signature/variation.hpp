// Natural variants of a signature model: every lognormal pulse is moved by a
// small bounded random amount, so that each line of a signed sheet carries a
// signature of its own that is still recognisably the student's. Everything
// is drawn from a seeded generator, so a seed always gives the same variant.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/signature/extract.hpp"
#include "core/signature/lognormal.hpp"

namespace velk_core::signature::variation {

// The published SplitMix64 generator. Its exact output sequence is part of
// the results: sheets signed before must be signed the same way again.
class SplitMix64 {
 public:
  static constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next();
  // In [0, 1), from the top 53 bits of one step.
  double uniform();
  // In [-1, 1), from one step.
  double signed_unit();

  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

// Relative sizes of the random changes of one pulse.
struct Amplitudes {
  double D = 0.2;       // relative change of the amplitude
  double t0 = 0.15;     // onset shift, as a fraction of the pulse's time width
  double mu = 0.06;     // absolute change of mu
  double sigma = 0.12;  // relative change of sigma
  double angle = 0.06;  // radians, for the start direction and the swept angle

  friend bool operator==(const Amplitudes&, const Amplitudes&) = default;
};

// Below this speed or velocity figure a model is too far from its gesture
// for a variant of it to pass as the student's signature.
inline constexpr double kMinQualityDb = 12.0;

struct VariationError {
  enum class Kind {
    Quality,      // a figure below kMinQualityDb, or no pulse at all
    Unconverged,  // a fit stopped at the pulse cap
  };
  Kind kind = Kind::Quality;
  double speed_db = 0.0;  // the model's speed figure

  // The French sentence shown to the student.
  std::string display_text() const;

  friend bool operator==(const VariationError&, const VariationError&) = default;
};

// A variant with the default amplitudes.
Result<extract::Decomposition, VariationError> variant(const extract::Decomposition& decomposition,
                                                       std::uint64_t seed);

Result<extract::Decomposition, VariationError> variant_within(const extract::Decomposition& decomposition,
                                                              std::uint64_t seed, const Amplitudes& amplitudes);

// One pulse moved by six draws of `random` (left six steps further on).
lognormal::LognormalStroke perturb(const lognormal::LognormalStroke& pulse, const Amplitudes& amplitudes,
                                   SplitMix64& random);

}  // namespace velk_core::signature::variation
