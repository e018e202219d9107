#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "src/http/client.hpp"
#include "src/app/startup.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;

// Requests per second of the local server through one client keeping 64
// requests in flight: the whole road of a request (host check, routing,
// file read or fixed text) on one server thread, the client on another.
// Run from the source tree, where "static/" holds the client files.
void run_sixty_four(benchmark::State& state, const std::string& path) {
  if (!std::filesystem::exists("static/sw.js")) {
    state.SkipWithError("run from the source tree (static/sw.js not found)");
    return;
  }
  // The server on a thread of its own, as in the program; the client's
  // loop returns when its round is done.
  asio::io_context server_io;
  auto starting = velk::start_local_persistent(
      server_io, velk::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); }), {},
      nullptr);
  auto handle = velk::fakes::run(server_io, std::move(starting));
  if (!handle) {
    state.SkipWithError("local server failed to start");
    return;
  }
  auto work = asio::make_work_guard(server_io);
  std::thread server([&] { server_io.run(); });
  asio::io_context io;
  velk::http::Client client(io, {.redirects = velk::http::RedirectPolicy::none()});
  const std::string url = "http://127.0.0.1:" + std::to_string(handle->addr.port) + path;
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
  state.SetItemsProcessed(completed);
  server_io.stop();
  server.join();
}

void BM_LocalStaticFileSixtyFourConcurrent(benchmark::State& state) { run_sixty_four(state, "/static/sw.js"); }
BENCHMARK(BM_LocalStaticFileSixtyFourConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalServiceWorkerSixtyFourConcurrent(benchmark::State& state) { run_sixty_four(state, "/sw.js"); }
BENCHMARK(BM_LocalServiceWorkerSixtyFourConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
