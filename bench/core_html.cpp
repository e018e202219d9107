/*
 * Times two uses of the HTML layer: decoding the entities of one short snippet, and parsing a
 * generated table page and then selecting its cells.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/html.hpp"
#include "core/html_text.hpp"

namespace {

// Parsers decode many small snippets; each costs one fragment parse.
void BM_DecodeEntitiesSnippet(benchmark::State& state) {
  const std::string snippet = "Math&eacute;matiques &amp; physique &#233;l&eacute;mentaire";
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::html_text::decode_entities(snippet));
}
BENCHMARK(BM_DecodeEntitiesSnippet);

void BM_ParseAndSelectTable(benchmark::State& state) {
  // Descendant combinators match whether or not the parser puts a tbody between table and tr.
  static constexpr velk_core::html::LazySelector kCells{"table tr td"};
  std::string page = "<html><body><table>";
  for (int i = 0; i < state.range(0); ++i) page += "<tr><td>a&amp;b</td><td class=x>" + std::to_string(i) + "</td></tr>";
  page += "</table></body></html>";
  for (auto _ : state) {
    auto doc = velk_core::html::Document::parse(page);
    // Each row has two cells, so 2000 rows give 4000 matches; the parse above is timed too.
    benchmark::DoNotOptimize(doc.select(kCells).size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ParseAndSelectTable)->Arg(10)->Arg(2000);

}  // namespace
