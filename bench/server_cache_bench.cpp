/*
 * Measures the in-memory string store under one thread and under eight that share it, over 4096
 * keys with 512-byte values.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/cache/mem/strings.hpp"

namespace {

using velk::cache::mem::strings::StringStore;

// One store for all threads and runs, built once on first use.
StringStore& shared_store() {
  static StringStore store;
  return store;
}

// Mixed read-heavy traffic on a warm store: 9 gets for 1 set, as the week
// loader and the session lookups do.
void BM_StringStoreGetSet(benchmark::State& state) {
  auto& store = shared_store();
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back("detail:v2:" + std::to_string(i) + ":20241014");
  // Only one thread fills the store; the others wait for it at the start of the timed loop.
  if (state.thread_index() == 0) {
    for (const auto& k : keys) store.set(k, std::string(512, 'x'), std::chrono::seconds(3600));
  }
  // Spreads the threads' starting keys: thread 2 begins at 1994.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  for (auto _ : state) {
    const auto& k = keys[i++ % keys.size()];
    if (i % 10 == 0) {
      store.set(k, std::string(512, 'y'), std::chrono::seconds(3600));
    } else {
      benchmark::DoNotOptimize(store.get(k));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StringStoreGetSet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
