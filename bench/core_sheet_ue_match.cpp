// The school year's events are matched against the sheet's units on every
// weeks list, sheet and statistics page, once without the answers and once
// with them: the cost must stay linear in the number of events.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/emargement/pairing.hpp"
#include "core/emargement/ue_match.hpp"

namespace {

using velk_core::emargement::header::SheetUe;
using velk_core::models::AgendaEvent;

// Twelve rows share all their words but the number, so a title must be told apart by its digit;
// with the two rows added below, the sheet holds 14.
std::vector<SheetUe> sheet_rows() {
  std::vector<SheetUe> rows;
  for (int i = 0; i < 12; ++i)
    rows.push_back({"Unité d'enseignement numéro " + std::to_string(i) + " avancée", "UE-" + std::to_string(i)});
  // A row with an empty first string leaves only its code to match on.
  rows.push_back({"", "MECADYFL1"});
  rows.push_back({"Projet", "PROJ5"});
  return rows;
}

// Titles repeat in a cycle of five: event 7 gets titles[2], "Projet PROJ". The count must not be
// negative, as it is cast to an unsigned size.
std::vector<AgendaEvent> year_events(int count) {
  const char* titles[] = {"Cours Unité numéro 3 G2", "Mécanique dynamique des fluides", "Projet PROJ",
                          "Réunion d'information", "TD Enseignement avancée 7"};
  std::vector<AgendaEvent> events(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) events[static_cast<std::size_t>(i)].title = titles[i % 5];
  return events;
}

void BM_ResolveYear(benchmark::State& state) {
  const auto rows = sheet_rows();
  const auto events = year_events(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::emargement::ue_match::resolve_ue_codes(events, rows));
  // N is the event count alone, since the 14 rows stay fixed while events grow from 64 to 4096.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResolveYear)->RangeMultiplier(4)->Range(64, 4096)->Complexity();

void BM_ResolveYearWithAnswers(benchmark::State& state) {
  const auto rows = sheet_rows();
  const auto events = year_events(static_cast<int>(state.range(0)));
  // The first answer repeats an event title exactly and names a code on the sheet; the second
  // lacks the final "7" of its event title, and its code belongs to no row.
  const std::vector<velk_core::emargement::pairing::TitlePairing> answers = {
      {"Réunion d'information", "UE-1", false}, {"TD Enseignement avancée", "hors-1", true}};
  for (auto _ : state)
    benchmark::DoNotOptimize(velk_core::emargement::pairing::resolve_ue_codes_paired(events, rows, answers));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ResolveYearWithAnswers)->RangeMultiplier(4)->Range(64, 4096)->Complexity();

}  // namespace
