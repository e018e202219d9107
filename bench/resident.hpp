// What the memory benchmarks read of their own process: its resident size,
// its highest while some work runs, and as many descriptors as it may have.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace velk::bench {

// This process's resident size, in MiB.
inline double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The soft descriptor limit raised to the hard one: the floods open
// thousands of connections.
inline void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The highest resident size seen while `work` runs.
template <class Work>
double peak_during(Work work) {
  std::atomic<bool> done{false};
  std::atomic<double> peak{resident_mib()};
  std::thread sampler([&] {
    while (!done) {
      const double now = resident_mib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak.load(), resident_mib());
}

}  // namespace velk::bench
