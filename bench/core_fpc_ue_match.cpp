// A group's year of timetable events scanned for unit codes against a full
// catalogue: titles repeat all year, so the cost should follow the distinct
// titles, not the events.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/ue_match.hpp"

namespace {

using velk_core::fpc::FicheMatchDoc;
using velk_core::fpc::UeListEntry;
using velk_core::models::AgendaEvent;

constexpr int kSheets = 400;
constexpr int kTokensPerSheet = 60;
constexpr int kEventsPerYear = 600;
constexpr int kDistinctTitles = 80;

// Words shared between sheets so that every title has many partial matches.
std::string word(int n) { return "mot" + std::to_string(n % 997) + "x"; }

std::vector<UeListEntry> catalogue() {
  std::vector<UeListEntry> entries;
  for (int i = 0; i < kSheets; ++i) {
    const std::string code = "UEX" + std::to_string(100 + i);
    entries.push_back({code, "UE-" + code + "-2024", "Unité " + std::to_string(i) + " S" + std::to_string(i % 10), "1"});
  }
  return entries;
}

std::vector<FicheMatchDoc> sheets() {
  std::vector<FicheMatchDoc> docs;
  for (int i = 0; i < kSheets; ++i) {
    FicheMatchDoc doc{"UEX" + std::to_string(100 + i), "", {}};
    for (int t = 0; t < kTokensPerSheet; ++t) doc.tokens.push_back(word(i * 7 + t * 13));
    docs.push_back(std::move(doc));
  }
  return docs;
}

// One event in ten carries a code, the rest only words.
std::vector<AgendaEvent> year() {
  std::vector<AgendaEvent> events;
  for (int i = 0; i < kEventsPerYear; ++i) {
    const int t = i % kDistinctTitles;
    AgendaEvent ev;
    ev.title = t % 10 == 0 ? "TP UEX " + std::to_string(100 + t) : "Séance " + word(t * 7) + " " + word(t * 7 + 13) +
                                                                         " " + word(t * 11) + " " + word(t * 3 + 1);
    ev.subtitle = "Groupe " + std::to_string(i % 4);
    ev.event_type = "Cours";
    events.push_back(std::move(ev));
  }
  return events;
}

void BM_ExtractCodesFromYearOfEvents(benchmark::State& state) {
  const auto entries = catalogue();
  const auto docs = sheets();
  const auto events = year();
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk_core::fpc::extract_codes_from_events_with_fiches(events, entries, docs));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_ExtractCodesFromYearOfEvents)->Unit(benchmark::kMillisecond);

}  // namespace
