// Typed get/set through the cache facade, on memory and on a real Redis
// server on loopback. The Redis figures are round trips on the caller's own
// loop, one runtime for the whole benchmark; the memory ones are the
// facade's own cost. Concurrent callers share the round trips.
//
// As deployed, the Redis server has a core of its own: the benchmark takes
// the first two processors it may run on (run it under `taskset -c A,B`),
// puts every thread of the server on the second and itself, and
// redis-benchmark after it, on the first.
//
// Notes (one x86-64 machine, every core busy with other builds, under
// `taskset -c 8,9`; five rounds of BM_TypedGetConcurrentAgainstRedisBenchmark,
// callgrind with BM_TypedGetsCounted/3200 and /9600):
// - each get building its command in a fresh string, its reply copied out
//   and its op allocated: 8.06k instructions a typed get, 0.48x
//   redis-benchmark -P64 -c1 (0.41-0.57);
// - commands written into reused ops, a GET's text read where its reply
//   was put: 5.63k instructions, 0.94x (0.92-1.00); the goal is 0.8x.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/ratio.hpp"
#include "bench/records.hpp"
#include "bench/tools.hpp"
#include "bench/run_here.hpp"
#include "src/cache/cache.hpp"
#include "tests/fakes/redis_server.hpp"

namespace {

namespace asio = boost::asio;
using velk::cache::Cache;

using velk::bench::Entry;

// The processors the benchmark was given, in order.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

void pin(pid_t task, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(task, sizeof set, &set);
}

// The client's processor: none when the benchmark was given only one.
std::optional<int>& client_cpu() {
  static std::optional<int> cpu;
  return cpu;
}

velk::fakes::RedisServer& server() {
  static velk::fakes::RedisServer redis;
  static const bool pinned = [] {
    const auto cpus = allowed_cpus();
    if (cpus.size() < 2 || !redis.running()) return false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(redis.pid()) + "/task", ec)) {
      pin(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), cpus[1]);
    }
    pin(0, cpus[0]);
    client_cpu() = cpus[0];
    return true;
  }();
  (void)pinned;
  return redis;
}

using velk::bench::run_here;

Cache make(bool on_redis) { return on_redis ? Cache::on_redis(server().url()) : Cache::in_memory(); }

const Entry kEntry = velk::bench::sample_entry();

void BM_TypedSet(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(state.range(0) == 1);
  std::size_t i = 0;
  for (auto _ : state) {
    run_here(io, cache.set("detail:v2:" + std::to_string(i++ % 1024) + ":20241014", kEntry, 3600));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypedSet)->Arg(0)->Arg(1)->ArgName("redis")->UseRealTime();

void BM_TypedGet(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(state.range(0) == 1);
  for (int i = 0; i < 1024; ++i) {
    run_here(io, cache.set("detail:v2:" + std::to_string(i) + ":20241014", kEntry, 3600));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto got = run_here(io, cache.get<Entry>("detail:v2:" + std::to_string(i++ % 1024) + ":20241014"));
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

// `callers` callers at once, each reading the key `reads` times in turn, run
// to their end: as many reads stay in flight the whole time.
void callers_reading(asio::io_context& io, const Cache& cache, int callers, int reads) {
  for (int k = 0; k < callers; ++k) {
    auto task = [](Cache c, int n) -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        auto read = c.get<Entry>("detail:v2:1:20241014");
        auto got = co_await std::move(read);
        benchmark::DoNotOptimize(got);
      }
    }(cache, reads);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.restart();
  io.run();
}

// Many reads in flight at once on one connection: what a busy server sees.
void BM_TypedGetConcurrent(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(state.range(0) == 1);
  run_here(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kInFlight = 64;
  for (auto _ : state) gets_in_flight(io, cache, kInFlight);
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_TypedGetConcurrent)->Arg(0)->Arg(1)->ArgName("redis")->UseRealTime();

// The depth of both sides: our 64 reads in flight, redis-benchmark's 64
// commands pipelined on its one connection.
constexpr int kDepth = 64;

// redis-benchmark's rate of GETs of `key` with kDepth commands pipelined on
// one connection, against the same server, on the client's processor; none
// when it cannot be run.
std::optional<double> redis_benchmark_gets_per_second(const std::string& key) {
  std::string command;
  if (client_cpu()) command = "taskset -c " + std::to_string(*client_cpu()) + " ";
  command += "redis-benchmark -h 127.0.0.1 -p " + std::to_string(server().port()) +
             " -P " + std::to_string(kDepth) + " -c 1 -n 200000 -q GET " + key + " 2>/dev/null";
  const auto output = velk::bench::command_output(command);
  if (!output) return std::nullopt;
  // "GET <key>: 358422.94 requests per second, ..."; progress lines end in '\r'.
  const auto end = output->rfind(" requests per second");
  if (end == std::string::npos) return std::nullopt;
  const auto start = output->rfind(": ", end);
  if (start == std::string::npos) return std::nullopt;
  try {
    return std::stod(output->substr(start + 2, end - start - 2));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Goal: 64 typed reads in flight on one connection (64 callers, each
// reading again as soon as it has its record) at least 0.8× the rate
// redis-benchmark gets at the same depth (-P 64 -c 1) reading the same key,
// which holds the record's text, both measured here, in turn, on the
// client's processor, the server on its own. Each round is one of each; the
// median of the rounds' ratios counts, their spread beside it. Ours
// decodes each record (the decoded value is kept while the text is the
// same); redis-benchmark reads the bytes only.
constexpr double kAgainstRedisBenchmarkGoal = 0.8;

void BM_TypedGetConcurrentAgainstRedisBenchmark(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  Cache cache = make(true);
  const std::string key = "detail:v2:1:20241014";
  run_here(io, cache.set(key, kEntry, 3600));
  const auto stored = run_here(io, cache.get_raw(key));
  if (!stored || *stored != velk_core::json::to_string(kEntry)) {
    state.SkipWithError("the record's text was not stored");
    return;
  }
  constexpr int kRounds = 200;
  std::vector<double> ours, theirs, ratios;
  for (auto _ : state) {
    const auto start = Clock::now();
    callers_reading(io, cache, kDepth, kRounds);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto reference = redis_benchmark_gets_per_second(key);
    if (!reference) {
      state.SkipWithError("redis-benchmark could not be run");
      return;
    }
    ours.push_back(kDepth * kRounds / seconds);
    theirs.push_back(*reference);
    ratios.push_back(ours.back() / theirs.back());
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["gets_per_second"] = median(ours);
  state.counters["redis_benchmark_per_second"] = median(theirs);
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["goal"] = kAgainstRedisBenchmarkGoal;
  state.counters["meets_goal"] = median(ratios) >= kAgainstRedisBenchmarkGoal ? 1 : 0;
  state.SetLabel("reference: redis-benchmark -P " + std::to_string(kDepth) + " -c 1 GET of the same key, same server" +
                 (client_cpu() ? ", client on cpu " + std::to_string(*client_cpu()) : std::string()));
}
BENCHMARK(BM_TypedGetConcurrentAgainstRedisBenchmark)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixed number of typed reads, 64 in flight, in one pass, for instruction
// counts: under callgrind, the difference between /9600 and /3200 over 6400
// is what one read costs the client, the setting's own cost taken out.
void BM_TypedGetsCounted(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(true);
  run_here(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kInFlight = 64;
  for (auto _ : state) callers_reading(io, cache, kInFlight, static_cast<int>(state.range(0)) / kInFlight);
}
BENCHMARK(BM_TypedGetsCounted)->Arg(3200)->Arg(9600)->Iterations(1)->Unit(benchmark::kMillisecond);

// Goal: 64 typed reads in flight at least 3× as fast as the same 64 reads
// one after another (their time ratio at most 1/3).
void BM_TypedGetsInFlightAgainstOneByOne(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(true);
  run_here(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kReads = 64;
  auto in_flight = [&] { gets_in_flight(io, cache, kReads); };
  auto one_by_one = [&] {
    for (int k = 0; k < kReads; ++k) {
      auto got = run_here(io, cache.get<Entry>("detail:v2:1:20241014"));
      benchmark::DoNotOptimize(got);
    }
  };
  velk::bench::time_ratio(state, 1.0 / 3, in_flight, one_by_one);
}
BENCHMARK(BM_TypedGetsInFlightAgainstOneByOne)->UseRealTime();

}  // namespace
