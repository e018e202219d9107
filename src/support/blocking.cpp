#include "src/support/blocking.hpp"

namespace velk::blocking {

boost::asio::thread_pool& pool() {
  // Never destroyed: at exit, a pool being torn down would destroy the
  // frames of work still queued on it, which point into event loops that
  // are already gone. Its idle threads end with the process.
  static auto* threads = new boost::asio::thread_pool(kPoolThreads);
  return *threads;
}

}  // namespace velk::blocking
