// Laying out a dense sheet page (about 5000 glyphs over 60 rows, a few cells
// each) should stay well under 10 ms; the PDF parsing itself is bounded by
// the child's time limit instead.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/emargement/pdf.hpp"

namespace {

std::vector<velk_core::emargement::pdf::Glyph> dense_page(int glyphs) {
  std::vector<velk_core::emargement::pdf::Glyph> out;
  for (int i = 0; i < glyphs; ++i) {
    const int row = i / 80, column = i % 80;
    // Cells of 16 glyphs, 40 units apart; rows 12 units apart with a small
    // baseline jitter; drawn column by column as spreadsheet exports do.
    const double x = 40 + column * 6.0 + (column / 16) * 40;
    const double y = 800 - row * 12.0 + (column % 3) * 0.5;
    out.push_back({std::string(1, static_cast<char>('a' + column % 26)), x, y, 5.5});
  }
  return out;
}

void BM_LayOutSheetPage(benchmark::State& state) {
  const auto glyphs = dense_page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::emargement::pdf::lay_out(glyphs));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LayOutSheetPage)->Arg(500)->Arg(5000)->Complexity()->Unit(benchmark::kMicrosecond);

}  // namespace
