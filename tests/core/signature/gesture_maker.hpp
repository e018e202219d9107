// Captures drawn from known lognormal pulses, so that the model can be
// checked against the movement that produced the gesture.
#pragma once

#include <vector>

#include "core/signature/capture.hpp"
#include "core/signature/lognormal.hpp"

namespace velk_test {

struct PulsedStroke {
  double x0 = 0.0, y0 = 0.0;     // pen position at the first point
  double start_ms = 0.0, end_ms = 0.0;
  std::vector<velk_core::signature::lognormal::LognormalStroke> pulses;  // times in seconds
};

// Points every `sample_ms`, positions integrated finely from the pulses.
inline velk_core::signature::capture::SignatureCapture make_gesture(const std::vector<PulsedStroke>& strokes,
                                                                    double sample_ms = 5.0) {
  using namespace velk_core::signature;
  capture::SignatureCapture c{1, 1000.0, 400.0, "pen", false, {}};
  constexpr int kSubsteps = 10;
  for (const auto& s : strokes) {
    auto& out = c.strokes.emplace_back();
    double x = s.x0, y = s.y0;
    auto velocity = [&](double t_ms) { return lognormal::velocity_sum(s.pulses, t_ms / 1000.0); };
    for (double t = s.start_ms; t <= s.end_ms + 1e-9; t += sample_ms) {
      if (t > s.start_ms) {
        const double h = sample_ms / kSubsteps;
        for (int k = 0; k < kSubsteps; ++k) {
          const double ta = t - sample_ms + h * k;
          const auto a = velocity(ta);
          const auto b = velocity(ta + h);
          x += h / 1000.0 * (a.x + b.x) / 2.0;
          y += h / 1000.0 * (a.y + b.y) / 2.0;
        }
      }
      out.points.push_back({x, y, t, 0.5});
    }
  }
  return c;
}

}  // namespace velk_test
