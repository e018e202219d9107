// The real server in a process of its own whose descriptor limit is 128,
// for the test that floods it: the limit is this process's, so the test
// runner and other tests keep theirs. Prints its port, then serves until its
// standard input closes; each line read on it is answered with what the
// server has counted so far. With the argument "default-limits" the server
// keeps its own limits (its cap then follows the descriptor limit).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "src/app/router.hpp"
#include "src/web/router.hpp"
#include "src/support/runtime.hpp"
#include "src/web/server.hpp"
#include "tests/support/runtime.hpp"

namespace asio = boost::asio;
using namespace velk::web;

constexpr rlim_t kDescriptorLimit = 128;
void print_counts(const Stats& stats) {
  std::printf("accept_failures=%llu deadline_drops=%llu open=%llu evicted_heads=%llu\n",
              static_cast<unsigned long long>(stats.accept_failures.load()),
              static_cast<unsigned long long>(stats.deadline_drops.load()),
              static_cast<unsigned long long>(stats.open.load()),
              static_cast<unsigned long long>(stats.evicted_heads.load()));
  std::fflush(stdout);
}

int main(int argc, char** argv) {
  const bool default_limits = argc > 1 && std::string_view(argv[1]) == "default-limits";
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = kDescriptorLimit;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;

  Router routes;
  routes.route("/ok", "GET", [](Request) -> asio::awaitable<Response> { co_return text(200, "ok"); });
  asio::io_context io;
  Options options;
  if (!default_limits) {
    // A head that never ends holds its connection (and its descriptor) this
    // long.
    options.limits.head_timeout = std::chrono::seconds(2);
    // No cap of our own: the flood must meet the descriptor limit itself.
    options.limits.max_connections = 100000;
    options.limits.accept_backoff = std::chrono::milliseconds(50);
  }
  options.stats = std::make_shared<Stats>();
  auto bound = serve(io, "127.0.0.1", 0, velk::app::router::wrap(std::move(routes), {}), options);
  if (!bound) return 3;
  std::printf("%u\n", static_cast<unsigned>(bound->port));
  std::fflush(stdout);
  std::thread watcher([&io, stats = options.stats] {
    char c;
    while (::read(0, &c, 1) > 0) {
      if (c == '\n') print_counts(*stats);
    }
    asio::post(io, [&io] { io.stop(); });
  });
  velk::support::runtime::run(io, velk::testing::kRuntimeThreads);
  watcher.join();
  return 0;
}
