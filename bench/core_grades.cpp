#include <benchmark/benchmark.h>

#include <string>

#include "core/grades.hpp"
#include "core/html.hpp"

namespace {

// Anyone may send a page to the hosted sync ingest, so the report reader
// must cost the same per byte whatever the nesting: tables inside cells,
// each opened and never closed, and divs the same way. Each size reports
// its cost per KiB in seconds ("time_per_KiB"), which stays flat when the cost is linear.
std::string nested(std::size_t bytes, std::string_view open) {
  std::string page = "<html><body>";
  while (page.size() < bytes) page += open;
  return page;
}

void report_per_kib(benchmark::State& state, const std::string& page) {
  const velk_core::grades::EctsMap ects = velk_core::grades::known_ects_map();
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::grades::parse_grades(page, ects));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
  state.counters["time_per_KiB"] = benchmark::Counter(
      static_cast<double>(page.size()) / 1024.0 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1024);
}

void BM_GradesNestedTables(benchmark::State& state) {
  report_per_kib(state, nested(static_cast<std::size_t>(state.range(0)), "<table><tr><td class=\"a145c\">x"));
}
BENCHMARK(BM_GradesNestedTables)
    ->Arg(10 << 10)->Arg(100 << 10)->Arg(500 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Nested just under the depth a report may have, closed, and repeated: the
// whole page is parsed and walked.
void BM_GradesTablesAtTheDepthLimit(benchmark::State& state) {
  std::string block;
  for (int i = 0; i < 160; ++i) block += "<table><tr><td class=\"a145c\">x";
  for (int i = 0; i < 160; ++i) block += "</td></tr></table>";
  std::string page = "<html><body>";
  while (page.size() < static_cast<std::size_t>(state.range(0))) page += block;
  report_per_kib(state, page);
}
BENCHMARK(BM_GradesTablesAtTheDepthLimit)
    ->Arg(10 << 10)->Arg(100 << 10)->Arg(500 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The HTML library's share of the work above: the parse alone.
void BM_HtmlParseNestedTables(benchmark::State& state) {
  const std::string page = nested(static_cast<std::size_t>(state.range(0)), "<table><tr><td class=\"a145c\">x");
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::html::Document::parse(page));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_HtmlParseNestedTables)->Arg(500 << 10)->Unit(benchmark::kMillisecond);

void BM_GradesNestedDivs(benchmark::State& state) {
  report_per_kib(state, nested(static_cast<std::size_t>(state.range(0)), "<div>"));
}
BENCHMARK(BM_GradesNestedDivs)->Arg(10 << 10)->Arg(100 << 10)->Arg(500 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
