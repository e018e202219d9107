#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/signature/extract.hpp"
#include "core/signature/reconstruct.hpp"
#include "tests/core/signature/gesture_maker.hpp"

namespace {

using namespace velk_core::signature;
using velk_test::PulsedStroke;

// The longest gesture modelled that is still accepted: one stroke of 8 s
// drawn by exactly the 24 pulses a segment may receive, so extraction runs
// to the cap, converges there, and refinement polishes 24 pulses over 1601
// samples. (With more pulses than the cap the gesture is refused as
// unconverged, and its decomposition is no longer the work a signature
// costs.) Goal: its whole decomposition below 0.5 s.
const capture::SignatureCapture& worst_case() {
  static const auto capture = [] {
    PulsedStroke s{100, 200, 0, 8000, {}};
    for (int i = 0; i < static_cast<int>(extract::kMaxPulses); ++i) {
      const double a = 0.7 * i;
      s.pulses.push_back({35.0 + 10 * (i % 3), 0.26 * i, -1.9, 0.2 + 0.02 * (i % 4), a, a + (i % 2 ? 1.2 : -1.0)});
    }
    return velk_test::make_gesture({s});
  }();
  return capture;
}

// An everyday gesture: 3 s, four strokes of five pulses each, turning
// sharply between pulses as letters do. Goal: below 100 ms.
const capture::SignatureCapture& typical() {
  static const auto capture = [] {
    std::vector<PulsedStroke> strokes;
    for (int s = 0; s < 4; ++s) {
      PulsedStroke st{100.0 + 150 * s, 200, 750.0 * s, 750.0 * s + 700, {}};
      for (int i = 0; i < 5; ++i) {
        const double a = 2.0 * i + s;
        st.pulses.push_back({40.0 + 8 * (i % 4), 0.75 * s + 0.12 * i, -2.0, 0.25 + 0.03 * (i % 3), a, a + 0.8});
      }
      strokes.push_back(st);
    }
    return velk_test::make_gesture(strokes);
  }();
  return capture;
}

void BM_DecomposeWorstCase(benchmark::State& state) {
  const auto first = extract::decompose(worst_case());
  if (!first || first->fits.size() != 1 || first->fits[0].pulses.size() != extract::kMaxPulses) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(extract::decompose(worst_case()));
  state.counters["samples"] = static_cast<double>(first->fits[0].segment.speed.size());
  state.counters["pulses"] = static_cast<double>(first->fits[0].pulses.size());
}
BENCHMARK(BM_DecomposeWorstCase)->Unit(benchmark::kMillisecond);

// The same gesture's one segment fitted alone (extraction and refinement).
void BM_FitSegmentWorstCase(benchmark::State& state) {
  const auto segs = kinematics::profile(worst_case(), extract::kModelStep);
  if (segs.size() != 1) std::abort();
  std::size_t pulses = 0;
  for (auto _ : state) {
    auto fit = extract::fit_segment(segs[0]);
    pulses = fit.pulses.size();
    benchmark::DoNotOptimize(fit);
  }
  state.counters["samples"] = static_cast<double>(segs[0].speed.size());
  state.counters["pulses"] = static_cast<double>(pulses);
}
BENCHMARK(BM_FitSegmentWorstCase)->Unit(benchmark::kMillisecond);

void BM_DecomposeTypical(benchmark::State& state) {
  if (!extract::decompose(typical())) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(extract::decompose(typical()));
}
BENCHMARK(BM_DecomposeTypical)->Unit(benchmark::kMillisecond);

void BM_ToCaptureTypical(benchmark::State& state) {
  auto d = extract::decompose(typical());
  if (!d) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(reconstruct::to_capture(*d));
}
BENCHMARK(BM_ToCaptureTypical)->Unit(benchmark::kMicrosecond);

}  // namespace
