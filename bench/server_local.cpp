#include <benchmark/benchmark.h>

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bench/local_server.hpp"
#include "src/http/client.hpp"

namespace {

namespace asio = boost::asio;

// Requests per second of the local server through one client keeping 64
// requests in flight: the whole road of a request (host check, routing,
// file read or fixed text) on one server thread, the client on another.
void run_sixty_four(benchmark::State& state, const std::string& path) {
  velk::bench::LocalServer server;
  if (!server.started()) {
    state.SkipWithError("local server failed to start");
    return;
  }
  asio::io_context io;
  velk::http::Client client(io, {.redirects = velk::http::RedirectPolicy::none()});
  const std::string url = server.url(path);
  constexpr int kInFlight = 64;
  std::int64_t completed = 0;
  auto round = [&] {
    for (int i = 0; i < kInFlight; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto task = client.get(url);
            auto r = co_await std::move(task);
            if (r && r->status == 200) ++completed;
          },
          asio::detached);
    }
    io.restart();
    io.run();
  };
  round();  // open the connections, untimed
  completed = 0;
  for (auto _ : state) round();
  if (completed == 0) state.SkipWithError("no request succeeded");
  state.SetItemsProcessed(completed);
}

void BM_LocalStaticFileSixtyFourConcurrent(benchmark::State& state) { run_sixty_four(state, "/static/sw.js"); }
BENCHMARK(BM_LocalStaticFileSixtyFourConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalServiceWorkerSixtyFourConcurrent(benchmark::State& state) { run_sixty_four(state, "/sw.js"); }
BENCHMARK(BM_LocalServiceWorkerSixtyFourConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
