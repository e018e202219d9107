#include "src/support/runtime.hpp"

#include <sched.h>

#include <algorithm>

namespace velk::support::runtime {

std::size_t default_threads() {
  // The processors this process may run on (a process pinned to two cores
  // gets two threads), else all of them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

Runners::Runners(boost::asio::io_context& io, std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([&io] { io.run(); });
}

void Runners::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void run(boost::asio::io_context& io, std::size_t threads) {
  Runners others(io, threads > 1 ? threads - 1 : 0);
  io.run();
  others.join();
}

}  // namespace velk::support::runtime
