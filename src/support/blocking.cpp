#include "src/support/blocking.hpp"

#include <barrier>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>

namespace velk::support::blocking {

boost::asio::thread_pool& pool() {
  // Never destroyed: at exit, a pool being torn down would destroy the
  // frames of work still queued on it, which point into event loops that
  // are already gone. Its idle threads end with the process.
  static auto* threads = new boost::asio::thread_pool(kPoolThreads);
  return *threads;
}

Queue new_queue() { return boost::asio::make_strand(pool().get_executor()); }

void drain() {
  auto all_free = std::make_shared<std::barrier<>>(kPoolThreads);
  std::vector<std::future<void>> markers;
  for (int i = 0; i < kPoolThreads; ++i) {
    auto done = std::make_shared<std::promise<void>>();
    markers.push_back(done->get_future());
    boost::asio::post(pool(), [all_free, done] {
      all_free->arrive_and_wait();
      done->set_value();
    });
  }
  for (auto& marker : markers) marker.wait();
}

}  // namespace velk::support::blocking
