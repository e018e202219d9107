// Soak of the HTTP server on loopback: 100,000 keep-alive requests from a
// few fast clients while 500 slow clients hold connections open and trickle
// their headers one byte at a time. Reports requests per second, errors
// (expected: none) and the resident memory of the whole process, clients
// included: before, with every connection open ("rss_loaded_mib"), once
// the server has closed them all ("rss_after_mib"), and once malloc_trim
// has handed the allocator's free pages back ("rss_after_trim_mib"). What
// grows is the 504 open connections' buffers, then freed pages glibc keeps
// in its arenas; after the trim only a couple of MiB stay (the joined
// threads' cached stacks, the allocator's own tables), nothing that grows
// with the requests served.
// Bounded: one pass, no outside network.
#include <malloc.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/resident.hpp"
#include "src/app/router.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"
#include "tests/support/raw_http.hpp"

namespace {

using velk::bench::resident_mib;

namespace asio = boost::asio;
using namespace velk::web;
using velk::testing::RawClient;

constexpr int kRequests = 100'000;
constexpr int kFastClients = 4;
constexpr int kSlowClients = 500;
constexpr auto kTrickleEvery = std::chrono::milliseconds(50);

// One keep-alive answer: its status, its body read by its length.
bool read_answer(RawClient& c) {
  const std::string head = c.read_head();
  if (velk::testing::status_of(head) != 200) return false;
  const auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  std::size_t left = std::stoul(head.substr(at + 16));
  char buf[4096];
  while (left > 0) {
    const ssize_t n = ::recv(c.fd(), buf, std::min(left, sizeof buf), 0);
    if (n <= 0) return false;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void BM_SoakWithSlowClients(benchmark::State& state) {
  // Both ends of every connection live in this process: over a thousand
  // descriptors, more than the usual soft limit of 1024.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  Router routes;
  routes.route("/ok", "GET", [](Request) -> asio::awaitable<Response> { co_return text(200, std::string(512, 'x')); });
  asio::io_context io;
  auto stats = std::make_shared<Stats>();
  auto bound = serve(io, "127.0.0.1", 0, velk::app::router::wrap(std::move(routes), {}), {{}, stats});
  if (!bound) {
    state.SkipWithError("bind failed");
    return;
  }
  auto work = asio::make_work_guard(io);
  std::thread server([&io] { io.run(); });
  const std::uint16_t port = bound->port;

  for (auto _ : state) {
    const double before = resident_mib();
    std::atomic<bool> done{false};
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlowClients; ++i) slow.push_back(std::make_unique<RawClient>(port));
    std::thread trickler([&] {
      const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: ";
      std::size_t at = 0;
      while (!done) {
        for (auto& c : slow) c->send(std::string_view(head).substr(at % head.size(), 1));
        ++at;
        std::this_thread::sleep_for(kTrickleEvery);
      }
    });

    std::atomic<int> next{0}, errors{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> fast;
    for (int t = 0; t < kFastClients; ++t) {
      fast.emplace_back([&] {
        auto c = std::make_unique<RawClient>(port);
        while (next.fetch_add(1) < kRequests) {
          if (!c->send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n") || !read_answer(*c)) {
            errors++;
            c = std::make_unique<RawClient>(port);
          }
        }
      });
    }
    for (auto& t : fast) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    trickler.join();
    const double loaded = resident_mib();
    slow.clear();
    // The server frees a connection once it has seen it close.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stats->open.load() > 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double after = resident_mib();
    ::malloc_trim(0);
    const double after_trim = resident_mib();
    state.counters["requests_per_s"] = kRequests / seconds;
    state.counters["errors"] = errors.load();
    state.counters["rss_before_mib"] = before;
    state.counters["rss_loaded_mib"] = loaded;
    state.counters["rss_after_mib"] = after;
    state.counters["open_after"] = static_cast<double>(stats->open.load());
    state.counters["rss_after_trim_mib"] = after_trim;
    state.counters["deadline_drops"] = static_cast<double>(stats->deadline_drops.load());
  }
  work.reset();
  io.stop();
  server.join();
}
BENCHMARK(BM_SoakWithSlowClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
