// The resident size of the desktop program's server (in this process,
// clients included) under the floods that its memory budgets bound, with
// the server's own limits (`velk::web::Limits`):
//
// - BM_UnfinishedHeadsInOneBurst: 10,000 connections each send a head of
//   about 64 KiB in one piece and never end it, so that no minimum rate
//   ever applies. Goal: while they hold, the resident size grows by at
//   most the head budget plus 16 KiB a connection ("held_mib" ≤
//   "held_goal_mib"), and the heads charged never pass the budget
//   ("head_peak_mib" ≤ "head_budget_mib"). They once raised it to 1.2 GB.
// - BM_EightBodiesAtOnce/chunked:1, then /chunked:0: eight signed-in
//   POST /api/events/batch of 32 MiB each (a JSON array of 100 objects)
//   at once, chunked, then the same by their length. Goal: the bodies
//   charged never pass the body budget ("body_peak_mib" ≤
//   "body_budget_mib"; those past it are answered 503, "refused_503"),
//   and a chunked body costs no more than by length (compare their
//   "rss_growth_mib"). Once 552–595 MB chunked, 419 MB by length.
//
// - BM_IdleConnectionsThenClose: 5,000 connections that never send a byte,
//   then close (once 12.3 → 48.3 MB after they closed, no trim at all).
//   A trim follows now ("trims"), and gives back two thirds or more of what
//   they took; what stays is the allocator's pages around the few hundred
//   bytes each socket leaves in use (the event loop keeps its per-socket
//   state for later sockets), so it grows with the most sockets open at
//   once, not with their number over time, and is reused by the next
//   ones: this case misses the ratio below on a first run (1.9 there,
//   1.2–1.4 on the runs after it).
//
// After each attack the resident size must come back within 1.5× its level
// before ("rss_after_ratio" ≤ 1.5; once 94.7 MB against 29.2 MB). Reported
// as counters: before, peak (sampled every millisecond) and after, in MiB.
// Run by hand, several repetitions for the spread:
//   build/bench/server_bench --benchmark_filter="UnfinishedHeads|EightBodies|IdleConnectionsThen" --benchmark_repetitions=5
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/resident.hpp"
#include "src/app/router.hpp"
#include "src/context/app_state.hpp"
#include "src/support/runtime.hpp"
#include "src/web/server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/raw_http.hpp"

namespace {

using velk::bench::resident_mib;
using velk::bench::raise_descriptor_limit;
using velk::bench::peak_during;

namespace asio = boost::asio;
using velk::testing::RawClient;
using velk::testing::status_of;

constexpr int kHeads = 10'000;
constexpr int kIdle = 5'000;
constexpr std::size_t kHeadPadBytes = 63 * 1024;
constexpr double kHeldPerConnectionKib = 16;
constexpr int kBodies = 8;
constexpr std::size_t kBodyBytes = 32 * 1024 * 1024;
constexpr int kBodyItems = 100;
constexpr std::size_t kSendBytes = 64 * 1024;
constexpr double kAfterRatioGoal = 1.5;
constexpr double kMiB = 1024.0 * 1024.0;

// The resident size once the server has closed every connection and it has
// stopped falling (the freed memory is handed back shortly after), within
// a few seconds.
double settled_mib(const velk::web::Stats& stats) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stats.open.load() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double lowest = resident_mib();
  for (int still = 0; still < 10 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = resident_mib();
    still = now < lowest ? 0 : still + 1;
    lowest = std::min(lowest, now);
  }
  return lowest;
}

// The desktop program's route table and layers over its local state, with
// one live session, served with the server's own limits on the runtime's
// threads as the program runs it, its counters at hand.
class SignedInServer {
 public:
  SignedInServer() {
    const velk::context::config::EnvLookup none = [](std::string_view) { return std::optional<std::string>(); };
    state_.emplace(velk::context::AppState::new_local(velk::context::config::Config::from_env(none), io_, none));
    token_ = *state_->local_token;
    velk::session::UserSession s;
    s.auth = velk::session::AuthSession(
        velk::session::AuthSessionInner{{{"ASP.NET_SessionId", "abc"}}, "ASP.NET_SessionId=abc", "https://vazu.test"});
    s.user_id = "42";
    s.group_id = "g31";
    s.csrf_token = "csrf-sid";
    s.created_at = velk::session::unix_now();
    velk::fakes::run(io_, state_->sessions.set("sid", std::move(s)));
    auto bound_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto bound = velk::web::serve(io_, "127.0.0.1", 0, velk::app::build_router(*state_, bound_port), {{}, stats_});
    if (!bound) return;
    port_ = bound->port;
    bound_port->store(port_);
    io_.restart();
    runners_.emplace(io_, velk::support::runtime::default_threads());
  }
  ~SignedInServer() {
    work_.reset();
    io_.stop();
    runners_.reset();
  }
  SignedInServer(const SignedInServer&) = delete;
  SignedInServer& operator=(const SignedInServer&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const velk::web::Stats& stats() const { return *stats_; }
  // The fields of a signed-in request from the window, its Host included.
  std::string signed_in_fields() const {
    return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\nCookie: velk_session=sid; velk_local=" + token_ +
           "\r\nx-velk-local: " + token_ + "\r\nx-csrf-token: csrf-sid\r\n";
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<velk::context::AppState> state_;
  std::shared_ptr<velk::web::Stats> stats_ = std::make_shared<velk::web::Stats>();
  std::string token_;
  std::uint16_t port_ = 0;
  std::optional<velk::support::runtime::Runners> runners_;
};

// The server started, then one request, so that what the first one sets up
// is in "before"; false, with the benchmark skipped, when it did not start.
bool ready(benchmark::State& state, const SignedInServer& server) {
  if (!server.started()) {
    state.SkipWithError("server did not start");
    return false;
  }
  RawClient c(server.port());
  c.send("GET /sw.js HTTP/1.1\r\n" + server.signed_in_fields() + "Connection: close\r\n\r\n");
  c.read_to_close();
  return true;
}

void BM_UnfinishedHeadsInOneBurst(benchmark::State& state) {
  raise_descriptor_limit();
  SignedInServer server;
  if (!ready(state, server)) return;
  const std::string head = "GET /planning HTTP/1.1\r\n" + server.signed_in_fields() + "X-Pad: " +
                           std::string(kHeadPadBytes, 'p');
  const velk::web::Limits limits;
  double before = 0, peak = 0, after = 0;
  int connected = 0;
  for (auto _ : state) {
    before = resident_mib();
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(kHeads);
    peak = peak_during([&] {
      for (int i = 0; i < kHeads; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        if (clients.back()->connected()) clients.back()->send(head);
      }
      // The last heads have reached the server and been charged, or given way.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (server.stats().accepted.load() < static_cast<std::uint64_t>(kHeads) + 1 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    connected = static_cast<int>(std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c->connected(); }));
    clients.clear();
    after = settled_mib(server.stats());
  }
  const double held = peak - before;
  const double budget = static_cast<double>(limits.head_budget_bytes) / kMiB;
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["held_mib"] = held;
  state.counters["held_goal_mib"] = budget + kHeads * kHeldPerConnectionKib / 1024.0;
  state.counters["held_per_connection_kib"] = (held - budget) * 1024.0 / kHeads;
  state.counters["head_budget_mib"] = budget;
  state.counters["head_peak_mib"] = static_cast<double>(server.stats().head_bytes_peak.load()) / kMiB;
  state.counters["heads_closed"] = static_cast<double>(server.stats().heads_over_budget.load());
  state.counters["connected"] = connected;
  state.counters["rss_after_ratio"] = before > 0 ? after / before : 0;
  state.counters["rss_after_goal"] = kAfterRatioGoal;
}
BENCHMARK(BM_UnfinishedHeadsInOneBurst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_IdleConnectionsThenClose(benchmark::State& state) {
  raise_descriptor_limit();
  SignedInServer server;
  if (!ready(state, server)) return;
  double before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    before = resident_mib();
    std::vector<std::unique_ptr<RawClient>> clients;
    clients.reserve(kIdle);
    peak = peak_during([&] {
      for (int i = 0; i < kIdle; ++i) clients.push_back(std::make_unique<RawClient>(server.port()));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (server.stats().open.load() < static_cast<std::uint64_t>(kIdle) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    clients.clear();
    after = settled_mib(server.stats());
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["trims"] = static_cast<double>(server.stats().trims.load());
  state.counters["rss_after_ratio"] = before > 0 ? after / before : 0;
  state.counters["rss_after_goal"] = kAfterRatioGoal;
}
BENCHMARK(BM_IdleConnectionsThenClose)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A JSON array of `kBodyItems` objects, `kBodyBytes` in all, written piece
// by piece (no piece over `kSendBytes`): none of it is held whole.
template <class Write>
bool write_batch(Write write) {
  const std::string open = "{\"id\":\"x\",\"pad\":\"";
  const std::string close = "\"}";
  const std::size_t pad = (kBodyBytes - 2) / kBodyItems - open.size() - close.size() - 1;
  const std::string pad_piece(kSendBytes, 'p');
  if (!write(std::string_view("["))) return false;
  for (int i = 0; i < kBodyItems; ++i) {
    if (i > 0 && !write(std::string_view(","))) return false;
    if (!write(open)) return false;
    for (std::size_t left = pad; left > 0;) {
      const std::size_t n = std::min(left, pad_piece.size());
      if (!write(std::string_view(pad_piece).substr(0, n))) return false;
      left -= n;
    }
    if (!write(close)) return false;
  }
  return write(std::string_view("]"));
}

std::size_t batch_bytes() {
  std::size_t bytes = 0;
  write_batch([&bytes](std::string_view piece) {
    bytes += piece.size();
    return true;
  });
  return bytes;
}

void BM_EightBodiesAtOnce(benchmark::State& state) {
  const bool chunked = state.range(0) == 1;
  raise_descriptor_limit();
  SignedInServer server;
  if (!ready(state, server)) return;
  const std::size_t length = batch_bytes();
  const std::string head = "POST /api/events/batch HTTP/1.1\r\n" + server.signed_in_fields() +
                           "Content-Type: application/json\r\n" +
                           (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                    : "Content-Length: " + std::to_string(length) + "\r\n") +
                           "Connection: close\r\n\r\n";
  const velk::web::Limits limits;
  double before = 0, peak = 0, after = 0;
  std::atomic<int> answered{0}, refused{0}, other{0};
  for (auto _ : state) {
    before = resident_mib();
    peak = peak_during([&] {
      std::vector<std::thread> clients;
      for (int i = 0; i < kBodies; ++i) {
        clients.emplace_back([&] {
          RawClient c(server.port());
          bool going = c.connected() && c.send(head);
          if (going) {
            going = write_batch([&c, chunked](std::string_view piece) {
              if (!chunked) return c.send(piece);
              char size[24];
              std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
              return c.send(size + std::string(piece) + "\r\n");
            });
          }
          if (going && chunked) c.send("0\r\n\r\n");
          const int status = status_of(c.read_to_close());
          (status == 200 ? answered : status == 503 ? refused : other)++;
        });
      }
      for (auto& t : clients) t.join();
    });
    after = settled_mib(server.stats());
  }
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_after_mib"] = after;
  state.counters["rss_growth_mib"] = peak - before;
  state.counters["body_budget_mib"] = static_cast<double>(limits.body_budget_bytes) / kMiB;
  state.counters["body_peak_mib"] = static_cast<double>(server.stats().body_bytes_peak.load()) / kMiB;
  state.counters["answered_200"] = answered.load();
  state.counters["refused_503"] = refused.load();
  state.counters["other_status"] = other.load();
  state.counters["rss_after_ratio"] = before > 0 ? after / before : 0;
  state.counters["rss_after_goal"] = kAfterRatioGoal;
}
BENCHMARK(BM_EightBodiesAtOnce)
    ->ArgName("chunked")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
