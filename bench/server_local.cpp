// Requests per second of the local server with 64 requests in flight: the
// whole road of a request (host check, routing, file read or fixed text)
// on the server's thread. The load comes from a raw keep-alive client of a
// few threads, each keeping 16 connections busy with buffered reads, so
// that the client is not the limit; wrk, when installed, loads the same
// server in the same run, and "client_ratio" (ours over wrk's) near 1 or
// above shows the client is not what is measured. Pin with taskset.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/local_server.hpp"
#include "bench/tools.hpp"

namespace {

constexpr int kThreads = 4;
constexpr int kConnectionsPerThread = 16;  // 64 in flight in all
constexpr auto kRound = std::chrono::seconds(1);

// One keep-alive connection that sends a fixed request and reads its
// answers by their Content-Length, from a buffer of its own.
class KeepAlive {
 public:
  KeepAlive(std::uint16_t port, std::string request) : request_(std::move(request)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~KeepAlive() { ::close(fd_); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  bool send() { return ok_ && ::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) == ssize_t(request_.size()); }

  // True for a whole answer of status 200.
  bool receive() {
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const bool ok = buffer_.starts_with("HTTP/1.1 200");
        const auto at = buffer_.find("Content-Length: ");
        if (at == std::string::npos || at > end) return false;
        const std::size_t total = end + 4 + std::stoul(buffer_.substr(at + 16, 20));
        while (buffer_.size() < total) {
          if (!fill()) return false;
        }
        buffer_.erase(0, total);
        return ok;
      }
      if (!fill()) return false;
    }
  }

 private:
  bool fill() {
    std::array<char, 65536> chunk;
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) return false;
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string request_;
  std::string buffer_;
};

// Answers per second during one round of the raw client.
double raw_client_rate(std::uint16_t port, const std::string& path, std::atomic<int>& failures) {
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::atomic<std::int64_t> answered{0};
  const auto until = std::chrono::steady_clock::now() + kRound;
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<KeepAlive>> connections;
      for (int c = 0; c < kConnectionsPerThread; ++c) connections.push_back(std::make_unique<KeepAlive>(port, request));
      std::int64_t mine = 0;
      while (std::chrono::steady_clock::now() < until) {
        for (auto& c : connections) {
          if (!c->send()) ++failures;
        }
        for (auto& c : connections) {
          if (c->receive()) ++mine;
          else ++failures;
        }
      }
      answered += mine;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(answered.load()) / seconds;
}

// wrk's rate with the same 64 connections, or none without wrk.
std::optional<double> wrk_rate(std::uint16_t port, const std::string& path) {
  if (::access("/usr/bin/wrk", X_OK) != 0) return std::nullopt;
  const std::string command = "/usr/bin/wrk -t" + std::to_string(kThreads) + " -c" +
                              std::to_string(kThreads * kConnectionsPerThread) + " -d1s http://127.0.0.1:" +
                              std::to_string(port) + path + " 2>/dev/null";
  const auto output = velk::bench::command_output(command);
  if (!output) return std::nullopt;
  const auto at = output->find("Requests/sec:");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(output->substr(at + 13));
}

void run_sixty_four(benchmark::State& state, const std::string& path) {
  velk::bench::LocalServer server;
  if (!server.started()) {
    state.SkipWithError("local server failed to start");
    return;
  }
  std::atomic<int> failures{0};
  double ours = 0, theirs = 0;
  int with_wrk = 0;
  for (auto _ : state) {
    ours += raw_client_rate(server.port(), path, failures);
    if (auto w = wrk_rate(server.port(), path)) {
      theirs += *w;
      ++with_wrk;
    }
  }
  if (failures > 0) state.SkipWithError("requests failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["requests_per_s"] = ours / n;
  state.counters["failures"] = failures.load();
  if (with_wrk > 0) {
    state.counters["wrk_requests_per_s"] = theirs / with_wrk;
    state.counters["client_ratio"] = (ours / n) / (theirs / with_wrk);
  }
}

void BM_LocalStaticFileSixtyFourConcurrent(benchmark::State& state) { run_sixty_four(state, "/static/sw.js"); }
BENCHMARK(BM_LocalStaticFileSixtyFourConcurrent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalServiceWorkerSixtyFourConcurrent(benchmark::State& state) { run_sixty_four(state, "/sw.js"); }
BENCHMARK(BM_LocalServiceWorkerSixtyFourConcurrent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
