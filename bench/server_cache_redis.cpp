// Typed get/set through the cache facade, on memory and on a real Redis
// server on loopback. The Redis figures are round trips on the caller's own
// loop; the memory ones are the facade's own cost. Concurrent callers share
// the round trips. The cores are the caller's: run under taskset to pin
// (the Redis server and redis-benchmark inherit the mask).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/ratio.hpp"
#include "bench/tools.hpp"
#include "src/cache/cache.hpp"
#include "tests/fakes/redis_server.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using velk::cache::Cache;

struct Entry {
  std::string name;
  int floor = 0;
  std::vector<std::string> tags;
  static constexpr std::string_view json_name = "Entry";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("name", &Entry::name), field("floor", &Entry::floor), field("tags", &Entry::tags)};
  }
};

velk::fakes::RedisServer& server() {
  static velk::fakes::RedisServer redis;
  return redis;
}

Cache make(bool on_redis) { return on_redis ? Cache::on_redis(server().url()) : Cache::in_memory(); }

const Entry kEntry{"Amphi B", 2, {"projecteur", "accessible", "120 places"}};

void BM_TypedSet(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(state.range(0) == 1);
  std::size_t i = 0;
  for (auto _ : state) {
    velk::fakes::run(io, cache.set("detail:v2:" + std::to_string(i++ % 1024) + ":20241014", kEntry, 3600));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypedSet)->Arg(0)->Arg(1)->ArgName("redis")->UseRealTime();

void BM_TypedGet(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(state.range(0) == 1);
  for (int i = 0; i < 1024; ++i) {
    velk::fakes::run(io, cache.set("detail:v2:" + std::to_string(i) + ":20241014", kEntry, 3600));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto got = velk::fakes::run(io, cache.get<Entry>("detail:v2:" + std::to_string(i++ % 1024) + ":20241014"));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypedGet)->Arg(0)->Arg(1)->ArgName("redis")->UseRealTime();

// `count` typed reads of one key set in flight at once, run to their end.
void gets_in_flight(asio::io_context& io, const Cache& cache, int count) {
  for (int k = 0; k < count; ++k) {
    auto task = [](Cache c) -> asio::awaitable<void> {
      auto read = c.get<Entry>("detail:v2:1:20241014");
      auto got = co_await std::move(read);
      benchmark::DoNotOptimize(got);
    }(cache);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.restart();
  io.run();
}

// Many reads in flight at once on one connection: what a busy server sees.
void BM_TypedGetConcurrent(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(state.range(0) == 1);
  velk::fakes::run(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kInFlight = 64;
  for (auto _ : state) gets_in_flight(io, cache, kInFlight);
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_TypedGetConcurrent)->Arg(0)->Arg(1)->ArgName("redis")->UseRealTime();

// redis-benchmark's GET rate with 16 commands pipelined on one connection,
// against the same server; none when it cannot be run.
std::optional<double> redis_benchmark_gets_per_second() {
  const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(server().port()) +
                              " -P 16 -c 1 -n 200000 -t get -q 2>/dev/null";
  const auto output = velk::bench::command_output(command);
  if (!output) return std::nullopt;
  // "GET: 358422.94 requests per second, ..."; progress lines end in '\r'.
  const auto at = output->rfind("GET: ");
  if (at == std::string::npos) return std::nullopt;
  try {
    return std::stod(output->substr(at + 5));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Goal: 64 typed reads in flight on one connection at least 0.8× the rate
// redis-benchmark gets with -P16 -c1, both measured here, in turn.
void BM_TypedGetConcurrentAgainstRedisBenchmark(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  Cache cache = make(true);
  velk::fakes::run(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kInFlight = 64;
  constexpr int kRounds = 200;
  double ours_sum = 0;
  double theirs_sum = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int round = 0; round < kRounds; ++round) gets_in_flight(io, cache, kInFlight);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ours_sum += kInFlight * kRounds / seconds;
    const auto theirs = redis_benchmark_gets_per_second();
    if (!theirs) {
      state.SkipWithError("redis-benchmark could not be run");
      return;
    }
    theirs_sum += *theirs;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gets_per_second"] = ours_sum / n;
  state.counters["redis_benchmark_per_second"] = theirs_sum / n;
  state.counters["ratio"] = ours_sum / theirs_sum;
  state.counters["goal"] = 0.8;
}
BENCHMARK(BM_TypedGetConcurrentAgainstRedisBenchmark)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Goal: 64 typed reads in flight at least 3× as fast as the same 64 reads
// one after another (their time ratio at most 1/3).
void BM_TypedGetsInFlightAgainstOneByOne(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(true);
  velk::fakes::run(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kReads = 64;
  auto in_flight = [&] { gets_in_flight(io, cache, kReads); };
  auto one_by_one = [&] {
    for (int k = 0; k < kReads; ++k) {
      auto got = velk::fakes::run(io, cache.get<Entry>("detail:v2:1:20241014"));
      benchmark::DoNotOptimize(got);
    }
  };
  velk::bench::time_ratio(state, 1.0 / 3, in_flight, one_by_one);
}
BENCHMARK(BM_TypedGetsInFlightAgainstOneByOne)->UseRealTime();

}  // namespace
