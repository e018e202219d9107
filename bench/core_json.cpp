// The strict reader against the underlying library's own parse of the same
// text: one wide object (the repeated-key check and the keyed object must
// stay linear) and a week of timetable events (the everyday load), whose
// records are also read straight from the text against the document path,
// against the reader on nlohmann's events that came before, and against
// simdjson's own on-demand reading of the same bytes, both built for the
// processor they run on (bench/simdjson_reference.hpp).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/json_sax_reader.hpp"
#include "bench/ratio.hpp"
#include "bench/records.hpp"
#include "bench/simdjson_reference.hpp"
#include "core/json.hpp"
#include "core/models.hpp"

#include <cstdlib>
#include <utility>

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

std::string week_text() { return velk_core::json::to_string(velk::bench::week_of_events(30)); }

using velk::bench::Entry;

const std::string kEntryText = velk_core::json::to_string(velk::bench::sample_entry());

// The reference and ours, each on the kernel it chose, named in the label.
std::string kernels_label(std::string_view reference) {
  const bool wide = velk_core::json::events::kernel() == velk_core::json::events::Kernel::Haswell;
  return std::string(reference) + " (simdjson on-demand, kernel " + std::string(velk::bench::simdjson_reference::kernel()) +
         "); ours on kernel " + (wide ? "haswell" : "fallback");
}

// Goal: a small record read within 1.3× simdjson's own reading of the same
// bytes into the same record, both built for this processor.
void BM_JsonRecordAgainstSimdjson(benchmark::State& state) {
  state.SetLabel(kernels_label("reference: the record read by simdjson"));
  velk::bench::time_ratio(
      state, 1.3, [&] { benchmark::DoNotOptimize(velk_core::json::from_string<Entry>(kEntryText)); },
      [&] {
        Entry e;
        if (!velk::bench::simdjson_reference::entry(kEntryText, e)) std::abort();
        benchmark::DoNotOptimize(e);
      });
}
BENCHMARK(BM_JsonRecordAgainstSimdjson);

// Goal: a week of timetable events read within 1.1× simdjson's own reading
// of the same bytes into the same records, both built for this processor.
void BM_JsonWeekOfEventsAgainstSimdjson(benchmark::State& state) {
  using Week = std::vector<velk_core::models::AgendaEvent>;
  const std::string text = week_text();
  state.SetLabel(kernels_label("reference: the week read by simdjson"));
  velk::bench::time_ratio(
      state, 1.1, [&] { benchmark::DoNotOptimize(velk_core::json::from_string<Week>(text)); },
      [&] {
        Week week;
        if (!velk::bench::simdjson_reference::week(text, week)) std::abort();
        benchmark::DoNotOptimize(week);
      });
}
BENCHMARK(BM_JsonWeekOfEventsAgainstSimdjson)->Unit(benchmark::kMicrosecond);

// Goal: a week of timetable events, and a small record, read at least 3×
// as fast as the reader on nlohmann's events did (time ratio at most 1/3).
void BM_JsonWeekOfEventsAgainstSaxReader(benchmark::State& state) {
  using Week = std::vector<velk_core::models::AgendaEvent>;
  const std::string text = week_text();
  velk::bench::time_ratio(
      state, 1.0 / 3, [&] { benchmark::DoNotOptimize(velk_core::json::from_string<Week>(text)); },
      [&] {
        Week week;
        if (!velk::bench::sax_fill(text, week)) std::abort();
        benchmark::DoNotOptimize(week);
      });
}
BENCHMARK(BM_JsonWeekOfEventsAgainstSaxReader)->Unit(benchmark::kMicrosecond);

void BM_JsonRecordAgainstSaxReader(benchmark::State& state) {
  velk::bench::time_ratio(
      state, 1.0 / 3, [&] { benchmark::DoNotOptimize(velk_core::json::from_string<Entry>(kEntryText)); },
      [&] {
        Entry e;
        if (!velk::bench::sax_fill(kEntryText, e)) std::abort();
        benchmark::DoNotOptimize(e);
      });
}
BENCHMARK(BM_JsonRecordAgainstSaxReader);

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
  const std::string text = week_text();
  velk::bench::time_ratio(
      state, 1.3, [&] { benchmark::DoNotOptimize(parse(text)); },
      [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}
BENCHMARK(BM_JsonWeekOfEventsAgainstLibrary)->Unit(benchmark::kMicrosecond);

// Goal: a week of timetable events read into its records straight from the
// text in at most 4/5 of the time of the document path (parse, then the
// records from the document).
void BM_JsonWeekOfEventsRecordsAgainstDocument(benchmark::State& state) {
  using Week = std::vector<velk_core::models::AgendaEvent>;
  const std::string text = week_text();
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
