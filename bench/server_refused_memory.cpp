// The resident size of the desktop program's server (in this process,
// clients included) under requests it refuses or answers from their heads:
//
// - BM_DeclaredBodiesToRoutesThatTakeNone: 16 connections to each of
//   POST /signature, GET / and POST /api/session/ping, each declaring a
//   30 MiB body and sending it as fast as the server takes it. Goal: the
//   peak stays within 64 MiB of the start ("rss_growth_mib"); such requests
//   were once read whole first, 488 MB for sixteen.
// - BM_LargeHeads: 2,000 heads of about 64 KiB, 200 at a time. Goal: once
//   they are done the resident size comes back within twice its start
//   ("rss_after_ratio").
//
// Reported as counters: before, peak (sampled every millisecond) and after,
// in MiB. Run by hand, several repetitions for the spread:
//   build/bench/server_bench --benchmark_filter="DeclaredBodies|LargeHeads" --benchmark_repetitions=5
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident.hpp"
#include "bench/local_server.hpp"
#include "tests/support/raw_http.hpp"

namespace {

using velk::bench::resident_mib;
using velk::bench::raise_descriptor_limit;
using velk::bench::peak_during;

using velk::testing::RawClient;

constexpr std::size_t kDeclaredBytes = 30 * 1024 * 1024;
constexpr int kConnectionsPerRoute = 16;
constexpr int kLargeHeads = 2000;
constexpr int kHeadsAtOnce = 200;
constexpr std::size_t kPadBytes = 63 * 1024;

// The resident size once it has stopped falling (the server hands freed
// memory back shortly after the last connection closes), within a second.
double settled_mib() {
  double last = resident_mib();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = resident_mib();
    if (now >= last && i >= 6) break;
    last = std::min(last, now);
  }
  return std::min(last, resident_mib());
}

void BM_DeclaredBodiesToRoutesThatTakeNone(benchmark::State& state) {
  raise_descriptor_limit();
  velk::bench::LocalServer server;
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string heads[] = {"POST /signature HTTP/1.1\r\n", "GET / HTTP/1.1\r\n", "POST /api/session/ping HTTP/1.1\r\n"};
  const std::string chunk(64 * 1024, 'x');
  int refused = 0, requests = 0;
  double before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    before = resident_mib();
    std::atomic<int> answered413{0};
    peak = peak_during([&] {
      std::vector<std::thread> clients;
      for (const auto& line : heads) {
        for (int i = 0; i < kConnectionsPerRoute; ++i) {
          clients.emplace_back([&, line] {
            RawClient c(server.port());
            if (!c.connected()) return;
            std::size_t sent = 0;
            bool going = c.send(line + host + "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(kDeclaredBytes) + "\r\n\r\n");
            while (going && sent < kDeclaredBytes) {
              going = c.send(chunk);
              sent += chunk.size();
            }
            if (velk::testing::status_of(c.read_to_close()) == 413) answered413++;
          });
        }
      }
      for (auto& t : clients) t.join();
    });
    after = settled_mib();
    refused += answered413.load();
    requests += static_cast<int>(std::size(heads)) * kConnectionsPerRoute;
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["rss_growth_mib"] = peak - before;
  state.counters["refused_413"] = refused;
  state.counters["requests"] = requests;
}
BENCHMARK(BM_DeclaredBodiesToRoutesThatTakeNone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LargeHeads(benchmark::State& state) {
  raise_descriptor_limit();
  velk::bench::LocalServer server;
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return;
  }
  const std::string head = "GET /planning HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nX-Pad: " + std::string(kPadBytes, 'p') + "\r\nConnection: close\r\n\r\n";
  int answered = 0;
  double before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    before = resident_mib();
    std::atomic<int> done{0};
    peak = peak_during([&] {
      for (int round = 0; round < kLargeHeads / kHeadsAtOnce; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kHeadsAtOnce; ++i) {
          clients.push_back(std::make_unique<RawClient>(server.port()));
          clients.back()->send(head);
        }
        for (auto& c : clients) {
          if (velk::testing::status_of(c->read_to_close()) != 0) done++;
        }
      }
    });
    after = settled_mib();
    answered += done.load();
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["rss_after_ratio"] = before > 0 ? after / before : 0;
  state.counters["answered"] = answered;
}
BENCHMARK(BM_LargeHeads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
