/*
 * Exercises the in-memory string store: plain values, conditional writes and counters. The fixture
 * hands the store a ManualClock, so the tests step to the exact second of an expiry and look on
 * both sides of it. Most checks write, advance the clock and read back; the sweep test looks at
 * the number of stored entries instead. The thread test uses a store without the manual clock and
 * checks its totals after joining.
 */
#include "src/cache/mem/strings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velk::cache::mem::ManualClock;
using velk::cache::mem::strings::StringStore;

struct StringStoreTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  StringStore store{clock};
};

TEST_F(StringStoreTest, EntriesExpireAtTheirInstantExactly) {
  store.set("k", "v", 10s);
  clock->advance(9s);
  EXPECT_EQ(store.get("k"), "v");
  clock->advance(1s);
  EXPECT_EQ(store.get("k"), std::nullopt);
  EXPECT_FALSE(store.exists("k"));

  // A zero lifetime leaves the key absent at once: set_if_present refuses it, and set_nx may take
  // it.
  store.set("zero", "v", 0s);
  EXPECT_EQ(store.get("zero"), std::nullopt);
  EXPECT_FALSE(store.set_if_present("zero", "w", std::nullopt));
  EXPECT_TRUE(store.set_nx("zero", "1", 5s));

  store.set("forever", "v", std::nullopt);
  clock->advance(std::chrono::hours(24 * 10000));
  EXPECT_EQ(store.get("forever"), "v");
  store.expire("forever", 1s);
  clock->advance(1s);
  EXPECT_FALSE(store.exists("forever"));
}

TEST_F(StringStoreTest, HugeLifetimeFallsBackToOneYear) {
  store.set("k", "v", std::chrono::seconds(INT64_MAX));
  // The fallback is 365 days of 86,400 s, or 31,536,000 s; the key is alive one second before that
  // and gone on it.
  clock->advance(std::chrono::seconds(31'536'000 - 1));
  EXPECT_TRUE(store.exists("k"));
  clock->advance(1s);
  EXPECT_FALSE(store.exists("k"));
}

TEST_F(StringStoreTest, ConditionalWritesRespectLiveness) {
  EXPECT_FALSE(store.set_if_present("missing", "v", std::nullopt));
  EXPECT_FALSE(store.exists("missing"));
  store.set("k", "a", 10s);
  clock->advance(4s);
  EXPECT_TRUE(store.set_if_present("k", "b", std::nullopt));  // keeps the old expiry
  // 4 s and 6 s reach the original 10 s expiry, which the write without a lifetime left in place.
  clock->advance(6s);
  EXPECT_FALSE(store.exists("k"));
  EXPECT_FALSE(store.set_if_present("k", "c", 100s));  // expired: not resurrected
  EXPECT_FALSE(store.exists("k"));

  store.set("k", "a", 10s);
  EXPECT_TRUE(store.set_if_present("k", "b", 100s));
  // Past the first 10 s, the key lives on because this write gave it a new lifetime of 100 s.
  clock->advance(50s);
  EXPECT_EQ(store.get("k"), "b");
  EXPECT_FALSE(store.set_nx("k", "1", 5s));

  store.expire("nothing", 10s);
  EXPECT_FALSE(store.exists("nothing"));
  store.del("nothing");
  store.del("k");
  EXPECT_FALSE(store.exists("k"));
}

TEST_F(StringStoreTest, CountersParseWrapAndSaturate) {
  EXPECT_EQ(store.incr("c", 10s), 1);
  clock->advance(5s);
  EXPECT_EQ(store.incr("c", 1000s), 2);  // the window does not slide
  // The window opened by the first increment closes at 10 s, whatever lifetime the second one
  // gave, and counting restarts at 1.
  clock->advance(5s);
  EXPECT_EQ(store.incr("c", 10s), 1);

  struct Case {
    const char* stored;
    std::int64_t after_incr;
  };
  // A leading plus sign and leading zeros are read as part of a number. A leading space, a
  // fraction, letters, empty text and a value above the 64-bit range count as 0, so they become 1.
  // At the largest value, incr wraps round to the smallest.
  const Case cases[] = {{"abc", 1}, {"+5", 6}, {" 5", 1}, {"007", 8}, {"-0", 1}, {"1.5", 1}, {"", 1},
                        {"9223372036854775807", INT64_MIN}, {"9223372036854775808", 1}};
  for (const auto& c : cases) {
    store.set("n", c.stored, 10s);
    EXPECT_EQ(store.incr("n", 99s), c.after_incr) << c.stored;
    EXPECT_EQ(store.get("n"), std::to_string(c.after_incr)) << c.stored;
  }

  EXPECT_EQ(store.incr_by("p", 5), 5);
  clock->advance(std::chrono::hours(24 * 1000));
  EXPECT_EQ(store.get("p"), "5");  // a plain counter never expires
  store.set("p", "letters", std::nullopt);
  EXPECT_EQ(store.incr_by("p", 3), 3);
  store.set("p", "9223372036854775800", std::nullopt);
  // Unlike incr, incr_by stops at the limits: 9223372036854775800 plus 100 gives the maximum, and
  // the negative case gives the minimum.
  EXPECT_EQ(store.incr_by("p", 100), INT64_MAX);
  store.set("p", "-9223372036854775800", std::nullopt);
  EXPECT_EQ(store.incr_by("p", -100), INT64_MIN);
}

TEST_F(StringStoreTest, ExpiredEntriesAreSweptByLaterWrites) {
  for (int i = 0; i < 5000; ++i) store.set("once:" + std::to_string(i), "v", 1s);
  clock->advance(2s);
  for (int i = 0; i < 6000; ++i) store.set("keep:" + std::to_string(i % 10), "v", std::nullopt);
  // The later writes touch only ten distinct live keys, so anything beyond those ten is an expired
  // leftover, of which at most 1024 may remain.
  EXPECT_LE(store.stored(), 1024u + 10u);
  EXPECT_TRUE(store.exists("keep:3"));
}

TEST(StringStoreConcurrency, OneSetNxWinsAndNoIncrementIsLost) {
  StringStore store;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      if (store.set_nx("lock", "1", std::chrono::seconds(60))) ++winners;
      for (int i = 0; i < 1000; ++i) {
        store.incr("hits", std::chrono::seconds(60));
        store.incr_by("total", 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  // Eight threads add 1 a thousand times to hits and 2 a thousand times to total, hence 8000 and
  // 16000.
  EXPECT_EQ(store.get("hits"), "8000");
  EXPECT_EQ(store.get("total"), "16000");
}

}  // namespace
