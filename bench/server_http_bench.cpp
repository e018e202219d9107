#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/http/client.hpp"
#include "tests/fakes/fake_server.hpp"

namespace {

namespace asio = boost::asio;

// Requests per second through one client with 64 requests in flight, against
// a local TLS fake; connection reuse and the event-loop driver dominate.
void BM_ClientSixtyFourConcurrent(benchmark::State& state) {
  velk::fakes::FakeServer fake;
  fake.answer("a.test", "GET", "/ping", {200, {}, std::string(2048, 'x')});
  asio::io_context io;
  velk::http::Client client(io, fake.client_options());
  constexpr int kInFlight = 64;
  std::int64_t completed = 0;
  auto round = [&] {
    for (int i = 0; i < kInFlight; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto task = client.get("https://a.test/ping");
            auto r = co_await std::move(task);
            if (r && r->status == 200) ++completed;
          },
          asio::detached);
    }
    io.restart();
    io.run();
  };
  // The fake's listen backlog is tiny: open the connections once, untimed,
  // so the figure shows steady traffic over kept-alive connections.
  round();
  completed = 0;
  for (auto _ : state) round();
  state.SetItemsProcessed(completed);
}
BENCHMARK(BM_ClientSixtyFourConcurrent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
