// Typed get/set through the cache facade, on memory and on a real Redis
// server on loopback. The Redis figures are round trips through the
// connection's worker thread; the memory ones are the facade's own cost.
// Concurrent callers share the round trips.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/ratio.hpp"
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

// Many reads in flight at once on one connection: what a busy server sees.
void BM_TypedGetConcurrent(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(state.range(0) == 1);
  velk::fakes::run(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kInFlight = 64;
  for (auto _ : state) {
    int done = 0;
    for (int k = 0; k < kInFlight; ++k) {
      auto task = [](Cache c, int& done) -> asio::awaitable<void> {
        auto read = c.get<Entry>("detail:v2:1:20241014");
        auto got = co_await std::move(read);
        benchmark::DoNotOptimize(got);
        ++done;
      }(cache, done);
      asio::co_spawn(io, std::move(task), asio::detached);
    }
    io.restart();
    io.run();
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}
BENCHMARK(BM_TypedGetConcurrent)->Arg(0)->Arg(1)->ArgName("redis")->UseRealTime();

// Goal: 64 typed reads in flight at least 3× as fast as the same 64 reads
// one after another (their time ratio at most 1/3).
void BM_TypedGetsInFlightAgainstOneByOne(benchmark::State& state) {
  asio::io_context io;
  Cache cache = make(true);
  velk::fakes::run(io, cache.set("detail:v2:1:20241014", kEntry, 3600));
  constexpr int kReads = 64;
  auto in_flight = [&] {
    for (int k = 0; k < kReads; ++k) {
      auto task = [](Cache c) -> asio::awaitable<void> {
        auto read = c.get<Entry>("detail:v2:1:20241014");
        auto got = co_await std::move(read);
        benchmark::DoNotOptimize(got);
      }(cache);
      asio::co_spawn(io, std::move(task), asio::detached);
    }
    io.restart();
    io.run();
  };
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
