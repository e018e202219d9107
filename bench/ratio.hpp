// Two ways of doing the same work timed side by side in one run, each in
// turn, so that both see the same machine: the benchmark reports the
// ratio of their times and whether it meets its goal.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace velk::bench {

template <class Ours, class Theirs>
void time_ratio(benchmark::State& state, double goal, Ours ours, Theirs theirs) {
  using Clock = std::chrono::steady_clock;
  Clock::duration ours_total{};
  Clock::duration theirs_total{};
  for (auto _ : state) {
    const auto a = Clock::now();
    ours();
    const auto b = Clock::now();
    theirs();
    const auto c = Clock::now();
    ours_total += b - a;
    theirs_total += c - b;
  }
  const double ratio = std::chrono::duration<double>(ours_total) / std::chrono::duration<double>(theirs_total);
  state.counters["ratio"] = ratio;
  state.counters["goal"] = goal;
  state.counters["meets_goal"] = ratio <= goal ? 1 : 0;
}

}  // namespace velk::bench
