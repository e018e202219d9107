// A bounded wait for a state that no event announces (a socket's queues, a
// server's counters): the state is looked at again every millisecond until it
// holds or the limit passes. It waits for the state, never for time.
#pragma once

#include <chrono>
#include <thread>

namespace velk::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{5000};

template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velk::testing
