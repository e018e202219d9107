// A meeting point for the threads a fake answers on: each one that arrives
// waits until `count` have, then every later one passes at once. The wait is
// bounded, so a fault fails the test's own checks instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velk::testing {

class Rendezvous {
 public:
  explicit Rendezvous(std::size_t count) : count_(count) {}
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  void arrive_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(hold, limit, [this] { return arrived_ >= count_; });
  }

 private:
  const std::size_t count_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
};

}  // namespace velk::testing
