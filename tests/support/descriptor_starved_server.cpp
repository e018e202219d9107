// The real server in a process of its own whose descriptor limit is 128,
// for the test that floods it: the limit is this process's, so the test
// runner and other tests keep theirs. Prints its port, serves until its
// standard input closes, then prints what the server counted.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "src/router.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"

namespace asio = boost::asio;
using namespace velk::web;

constexpr rlim_t kDescriptorLimit = 128;
constexpr std::size_t kAnswerBytes = 4 * 1024 * 1024;

int main() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = kDescriptorLimit;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;

  Router routes;
  routes.route("/big", "GET", [](Request) -> asio::awaitable<Response> { co_return text(200, std::string(kAnswerBytes, 'x')); });
  routes.route("/ok", "GET", [](Request) -> asio::awaitable<Response> { co_return text(200, "ok"); });
  asio::io_context io;
  Options options;
  options.limits.write_timeout = std::chrono::milliseconds(300);
  // No cap of our own: the flood must meet the descriptor limit itself.
  options.limits.max_connections = 100000;
  options.limits.accept_backoff = std::chrono::milliseconds(50);
  options.stats = std::make_shared<Stats>();
  auto bound = serve(io, "127.0.0.1", 0, velk::router::wrap(std::move(routes), {}), options);
  if (!bound) return 3;
  std::printf("%u\n", static_cast<unsigned>(bound->port));
  std::fflush(stdout);
  std::thread watcher([&io] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    asio::post(io, [&io] { io.stop(); });
  });
  io.run();
  watcher.join();
  std::printf("accept_failures=%llu deadline_drops=%llu\n",
              static_cast<unsigned long long>(options.stats->accept_failures.load()),
              static_cast<unsigned long long>(options.stats->deadline_drops.load()));
  return 0;
}
