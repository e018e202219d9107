// The asynchronous runtime: one event loop run by a pool of threads. The
// HTTP server, every handler and every background task run on its threads;
// each connection keeps its own operations on a strand of it, and shared
// state guards itself (a short lock, never held across a wait).
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace velk::support::runtime {

// The default size of the pool: the hardware concurrency (the processors
// this process may run on), at least one.
std::size_t default_threads();

// Threads running `io` until it stops or runs out of work, joined when the
// object goes (stop `io`, or let its work end, first).
class Runners {
 public:
  Runners(boost::asio::io_context& io, std::size_t threads);
  ~Runners() { join(); }
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  void join();

 private:
  std::vector<std::thread> threads_;
};

// Runs `io` on the calling thread and `threads` - 1 others until it stops or
// runs out of work; returns once every one of them has returned.
void run(boost::asio::io_context& io, std::size_t threads);

}  // namespace velk::support::runtime
