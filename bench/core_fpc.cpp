// A large result page: the scan must stay linear in the page, with bounded
// work per "AfficheElement('" occurrence.
#include <benchmark/benchmark.h>

#include <string>

#include "core/fpc.hpp"

namespace {

std::string result_page(int rows) {
  std::string page = "<html><body><table>";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    page += "<tr><td><a href=\"#\" onclick=\"AfficheElement('" + n + "');return false;\"><b><span>UE : UE-INF" + n +
            "-2024 - Algorithmique &amp; données " + n + "</span></b></a></td></tr>\n";
  }
  return page + "</table></body></html>";
}

void BM_ParseSearchResults(benchmark::State& state) {
  const std::string page = result_page(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::fpc::parse_search_results(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseSearchResults)->Arg(100)->Arg(1000);

}  // namespace
