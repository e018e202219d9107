// Reports the thread-sanitizer run must give with its suppression file in
// place (scripts/check-sanitizers passes it on, and a death test's child
// inherits it): a fault planted where Asio's reference counts once needed a
// suppression. (The address build's counterpart, through Modest's string
// append, is with the HTML tests.) Outside that build the test is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/detail/atomic_count.hpp>

namespace {

// A count that one thread drops through Asio's reference count while
// another frees it with nothing ordering the two.
[[maybe_unused]] void free_racing_a_count_drop() {
  auto* count = new boost::asio::detail::atomic_count(2);
  std::atomic<bool> dropped{false};
  std::thread other([&] {
    boost::asio::detail::ref_count_down(*count);
    dropped.store(true, std::memory_order_relaxed);
  });
  while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
  delete count;
  other.join();
}

}  // namespace

TEST(SanitizerReportsDeathTest, ARaceWithAsiosReferenceCountIsReported) {
#if defined(__SANITIZE_THREAD__)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(free_racing_a_count_drop(), "ThreadSanitizer: data race");
#else
  GTEST_SKIP() << "thread-sanitizer builds only";
#endif
}
