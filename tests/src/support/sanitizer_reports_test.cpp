// Reports the sanitizer runs must give with their suppression files in place
// (scripts/check-sanitizers passes them on, and a death test's child inherits
// them): a fault planted in each place an outside library once needed a
// suppression. Outside a build with that sanitizer the tests are skipped.
#include <dlfcn.h>

#include <gtest/gtest.h>
#include <mycore/mystring.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <boost/asio/detail/atomic_count.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define VELK_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VELK_TEST_THREAD_SANITIZER 1
#endif

namespace {

// Modest's string append told its buffer is far larger than it is: the copy
// runs past the end of an 8-byte block.
[[maybe_unused]] void overflow_through_the_string_append() {
  char* block = static_cast<char*>(std::malloc(8));
  mycore_string_t text{};
  text.data = block;
  text.size = 64;
  const std::string more(32, 'x');
  mycore_string_append(&text, more.data(), more.size());
  std::free(block);
}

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

TEST(SanitizerReportsDeathTest, AnOverflowThroughModestsStringAppendIsReported) {
#if defined(VELK_TEST_ADDRESS_SANITIZER)
  // The library's own calls reach the program's definition (built without
  // the overlapping copy), not the library's.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "mycore_string_append"), reinterpret_cast<void*>(&mycore_string_append));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(overflow_through_the_string_append(), "heap-buffer-overflow");
#else
  GTEST_SKIP() << "address-sanitizer builds only";
#endif
}

TEST(SanitizerReportsDeathTest, ARaceWithAsiosReferenceCountIsReported) {
#if defined(VELK_TEST_THREAD_SANITIZER)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(free_racing_a_count_drop(), "ThreadSanitizer: data race");
#else
  GTEST_SKIP() << "thread-sanitizer builds only";
#endif
}
