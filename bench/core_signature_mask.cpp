#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/signature/deal.hpp"
#include "core/signature/extract.hpp"
#include "core/signature/raster.hpp"
#include "core/signature/reconstruct.hpp"
#include "core/signature/variation.hpp"
#include "tests/core/signature/gesture_maker.hpp"

namespace {

using namespace velk_core::signature;

// A straight stroke of 100 units, sampled every millisecond: the 600 x 70
// mask of the sheets' style.
capture::SignatureCapture flat_line() {
  capture::SignatureCapture c{1, 1000, 400, "pen", false, {}};
  auto& s = c.strokes.emplace_back();
  for (int i = 0; i <= 400; ++i) s.points.push_back({i * 0.25, 0.0, double(i), 0.5});
  return c;
}

// The longest capture accepted: 8000 points winding over the surface.
capture::SignatureCapture longest() {
  capture::SignatureCapture c{1, 1000, 400, "pen", false, {}};
  for (int k = 0; k < 4; ++k) {
    auto& s = c.strokes.emplace_back();
    for (int i = 0; i < 2000; ++i) {
      const double t = i * 0.004;
      s.points.push_back({120 + 200 * k + 60 * std::sin(3 * t) + 20 * t, 200 + 120 * std::sin(5.3 * t + k), 2000.0 * k + i, 0.5});
    }
  }
  return c;
}

// Four strokes of a few pulses each, as a student signs.
const extract::Decomposition& everyday_model() {
  static const extract::Decomposition d = [] {
    std::vector<velk_test::PulsedStroke> strokes;
    for (int s = 0; s < 4; ++s) {
      velk_test::PulsedStroke st{100.0 + 150 * s, 200, 750.0 * s, 750.0 * s + 700, {}};
      for (int i = 0; i < 5; ++i) {
        const double a = 2.0 * i + s;
        st.pulses.push_back({40.0 + 8 * (i % 4), 0.75 * s + 0.12 * i, -2.0, 0.25 + 0.03 * (i % 3), a, a + 0.8});
      }
      strokes.push_back(st);
    }
    auto r = extract::decompose(velk_test::make_gesture(strokes));
    if (!r) std::abort();
    return *r;
  }();
  return d;
}

// Goal: below 1 ms.
void BM_MaskFlatLine600x70(benchmark::State& state) {
  const auto c = flat_line();
  const raster::MaskStyle style;
  const auto probe = raster::render_trace_mask(c, style);
  if (!probe || probe->width != 600 || probe->height != 70) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(raster::render_trace_mask(c, style));
}
BENCHMARK(BM_MaskFlatLine600x70)->Unit(benchmark::kMicrosecond);

// Goal: below 100 ms.
void BM_MaskLongestAt2000(benchmark::State& state) {
  const auto c = longest();
  raster::MaskStyle style;
  style.size = 2000;
  for (auto _ : state) benchmark::DoNotOptimize(raster::render_trace_mask(c, style));
}
BENCHMARK(BM_MaskLongestAt2000)->Unit(benchmark::kMillisecond);

// One sheet of 15 lines from one model: deal, then a variant, its drawn-back
// gesture and its mask per line. Goal: below 0.5 s in all.
void BM_SignFifteenLines(benchmark::State& state) {
  const auto& model = everyday_model();
  for (auto _ : state) {
    const auto lines = deal::deal(7, 1, 15);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto v = variation::variant(model, 1000 + i);
      if (!v) std::abort();
      raster::MaskStyle style;
      style.seed = 1000 + i;
      benchmark::DoNotOptimize(raster::render_trace_mask(reconstruct::to_capture(*v), style));
    }
  }
}
BENCHMARK(BM_SignFifteenLines)->Unit(benchmark::kMillisecond);

}  // namespace
