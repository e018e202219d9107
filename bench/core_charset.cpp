/*
 * Times decoding to UTF-8 of a page already in UTF-8 and of one in single-byte text, built before
 * the timed loop by repeating one line.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/charset.hpp"

namespace {

// Every intranet page goes through the decoder before it is parsed; agenda
// weeks run to some hundred kilobytes.
std::string page_of(std::size_t bytes, std::string_view line) {
  // Only whole lines are added, so the page can overshoot the requested size; the line must not be
  // empty or the loop never ends.
  std::string page;
  while (page.size() < bytes) page += line;
  return page;
}

void BM_DecodeUtf8Page(benchmark::State& state) {
  const std::string page = page_of(static_cast<std::size_t>(state.range(0)), "<td>Atelier d’œnologie à 5 €</td>\n");
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::charset::to_utf8(page, "utf-8"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_DecodeUtf8Page)->Arg(1 << 10)->Arg(256 << 10);

void BM_DecodeWindows1252Page(benchmark::State& state) {
  // Bytes 0x80, 0x92 and 0x9C are printable in Windows-1252 but control codes in ISO-8859-1, the
  // label passed below.
  const std::string page = page_of(static_cast<std::size_t>(state.range(0)), "<td>Atelier d\x92\x9Cnologie \xE0 5 \x80</td>\n");
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::charset::to_utf8(page, "iso-8859-1"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_DecodeWindows1252Page)->Arg(1 << 10)->Arg(256 << 10);

}  // namespace
