// The strict reader against the underlying library's own parse of the same
// text: one wide object (the repeated-key check and the keyed object must
// stay linear) and a week of timetable events (the everyday load), whose
// records are also read straight from the parser's events against the
// document path.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "core/json.hpp"
#include "core/models.hpp"

namespace {

using velk_core::json::parse;

std::string wide_object(int keys) {
  std::string text = "{";
  for (int i = 0; i < keys; ++i) text += (i ? ",\"key" : "\"key") + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

std::map<std::string, int> wide_map(int entries) {
  std::map<std::string, int> m;
  for (int i = 0; i < entries; ++i) m["key" + std::to_string(i)] = i;
  return m;
}

std::string week_of_events() {
  std::vector<velk_core::models::AgendaEvent> week;
  for (int day = 0; day < 5; ++day) {
    for (int slot = 0; slot < 8; ++slot) {
      velk_core::models::AgendaEvent ev;
      ev.id = std::to_string(40000 + day * 8 + slot);
      ev.title = "Mécanique des fluides " + std::to_string(slot);
      ev.subtitle = "TD groupe B" + std::to_string(slot % 3);
      ev.start = std::to_string(8 + slot) + ":00:00";
      ev.end = std::to_string(9 + slot) + ":30:00";
      ev.location = "Amphi " + std::to_string(slot);
      ev.teachers = {"Dupont Marie", "Martin Paul"};
      ev.event_type = "TD";
      ev.color = "#FFCC99";
      ev.date = "2024091" + std::to_string(6 + day);
      ev.ue_code = "UE" + std::to_string(slot);
      for (int l = 0; l < 30; ++l) ev.learners.push_back("Étudiant " + std::to_string(l));
      week.push_back(std::move(ev));
    }
  }
  return velk_core::json::to_string(week);
}

// Goal: one object of 10,000 keys within 2× the library.
void BM_JsonWideObjectAgainstLibrary(benchmark::State& state) {
  const std::string text = wide_object(static_cast<int>(state.range(0)));
  velk::bench::time_ratio(
      state, 2.0, [&] { benchmark::DoNotOptimize(parse(text)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
BENCHMARK(BM_JsonWideObjectAgainstLibrary)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Goal: a week of timetable events within 1.3× the library.
void BM_JsonWeekOfEventsAgainstLibrary(benchmark::State& state) {
  const std::string text = week_of_events();
  velk::bench::time_ratio(
      state, 1.3, [&] { benchmark::DoNotOptimize(parse(text)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
BENCHMARK(BM_JsonWeekOfEventsAgainstLibrary)->Unit(benchmark::kMicrosecond);

// Goal: a week of timetable events read into its records straight from the
// parser's events in at most 4/5 of the time of the document path (parse,
// then the records from the document); the library's lexing, which both
// share, is most of what is left (about 3/4 on a quiet machine).
void BM_JsonWeekOfEventsRecordsAgainstDocument(benchmark::State& state) {
  using Week = std::vector<velk_core::models::AgendaEvent>;
  const std::string text = week_of_events();
  velk::bench::time_ratio(
      state, 0.8, [&] { benchmark::DoNotOptimize(velk_core::json::from_string<Week>(text)); },
      [&] {
        auto doc = parse(text);
        benchmark::DoNotOptimize(velk_core::json::from_value<Week>(*doc));
      });
}
BENCHMARK(BM_JsonWeekOfEventsRecordsAgainstDocument)->Unit(benchmark::kMicrosecond);

// Growth: parse time against the key count (linear when the fit says N).
void BM_JsonWideObject(benchmark::State& state) {
  const std::string text = wide_object(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JsonWideObject)->RangeMultiplier(4)->Range(256, 65536)->Complexity();

// A map record written to a value: one keyed insert per entry.
void BM_JsonWideMapToValue(benchmark::State& state) {
  const auto m = wide_map(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velk_core::json::to_value(m));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_JsonWideMapToValue)->RangeMultiplier(4)->Range(256, 65536)->Complexity();

// Goal: a map of 65,536 entries made a value within 2× the library making
// its own object of the same map.
void BM_JsonWideMapToValueAgainstLibrary(benchmark::State& state) {
  const auto m = wide_map(static_cast<int>(state.range(0)));
  velk::bench::time_ratio(
      state, 2.0, [&] { benchmark::DoNotOptimize(velk_core::json::to_value(m)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json(m)); });
}
BENCHMARK(BM_JsonWideMapToValueAgainstLibrary)->Arg(65536)->Unit(benchmark::kMillisecond);

// Goal: every key of a parsed object of 65,536 keys found within 2× the
// library's own object (a search tree) finding them.
void BM_JsonWideObjectLookupAgainstLibrary(benchmark::State& state) {
  const std::string text = wide_object(static_cast<int>(state.range(0)));
  const auto ours = parse(text);
  const auto theirs = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (int i = 0; i < state.range(0); ++i) keys.push_back("key" + std::to_string(i));
  velk::bench::time_ratio(
      state, 2.0,
      [&] {
        for (const auto& key : keys) benchmark::DoNotOptimize(ours->find(key));
      },
      [&] {
        for (const auto& key : keys) benchmark::DoNotOptimize(theirs.find(key));
      });
}
BENCHMARK(BM_JsonWideObjectLookupAgainstLibrary)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
