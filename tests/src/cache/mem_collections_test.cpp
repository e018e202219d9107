/*
 * Exercises the in-memory collections through CollectionStore's own calls, with time moved by
 * hand. The fixture shares one ManualClock with its store, so advance() changes what later calls
 * see as expired without sleeping. The tests write, move the clock and read back, and cover
 * expiry, counting, ordering and the independence of a set and a hash under one key. The thread
 * test builds its own store without that clock.
 */
#include "src/cache/mem/collections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velk::cache::mem::ManualClock;
using velk::cache::mem::collections::CollectionStore;

// The clock comes first because members are built in declaration order and the store takes it.
struct CollectionStoreTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CollectionStore store{clock};
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(CollectionStoreTest, HashesExpireAndEmptyOnesDisappear) {
  store.hset_ttl("h", "a", "1", 10s);
  // Landing exactly on the tenth second shows that an entry is already dead at its expiry instant.
  clock->advance(10s);
  store.hset("h", "b", "2");  // expired: a new hash without expiry
  EXPECT_EQ(store.hgetall("h"), (std::vector<std::pair<std::string, std::string>>{{"b", "2"}}));
  clock->advance(std::chrono::hours(24 * 5000));
  EXPECT_EQ(store.hlen("h"), 1u);
  store.hdel("h", "missing");
  // Removing the last field removes the key too, so exists() turns false without any expiry.
  store.hdel("h", "b");
  EXPECT_EQ(store.hlen("h"), 0u);
  EXPECT_FALSE(store.exists("h"));
}

TEST_F(CollectionStoreTest, HincrbyRenewsTheLifetimeAndSaturates) {
  store.hincrby("h", "n", 5, 10s);
  clock->advance(8s);
  store.hset("h", "word", "abc");
  store.hincrby("h", "word", 2, 10s);  // letters count as 0; lifetime renewed
  // The renewal at 8 s moved the expiry to 18 s, so at 16 s both fields are still there, although
  // the first lifetime ended at 10 s.
  clock->advance(8s);
  auto all = store.hgetall("h");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::pair<std::string, std::string>>{{"n", "5"}, {"word", "2"}}));
  store.hset("h", "big", "9223372036854775800");
  // The sum would pass the largest 64-bit value by 93, so it stops at that value.
  store.hincrby("h", "big", 100, 10s);
  EXPECT_EQ(store.hgetall("h").size(), 3u);
  for (const auto& [f, v] : store.hgetall("h")) {
    if (f == "big") {
      EXPECT_EQ(v, "9223372036854775807");
    }
  }
  clock->advance(10s);
  EXPECT_EQ(store.hlen("h"), 0u);
}

TEST_F(CollectionStoreTest, SortedSetsOrderByScoreThenMemberDescending) {
  store.zadd("z", "a", 5);
  store.zadd("z", "b", 5);
  store.zadd("z", "c", 7);
  store.zadd("z", "ab", 5);
  // Among the three members scored 5, the greater text comes first: b, then ab, then a, which is a
  // prefix of ab.
  EXPECT_EQ(store.zrevrange_all("z"), (std::vector<std::string>{"c", "b", "ab", "a"}));
  // Adding a member again replaces its score: 9 now beats the 7 of c.
  store.zadd("z", "a", 9);
  EXPECT_EQ(store.zrevrange_all("z").front(), "a");
  EXPECT_TRUE(store.zrevrange_all("none").empty());
}

TEST_F(CollectionStoreTest, SetsAndKindsAreIndependent) {
  store.sadd("k", "x");
  store.sadd("k", "x");
  store.hset("k", "f", "v");
  EXPECT_EQ(store.smembers("k"), std::vector<std::string>{"x"});
  store.srem("k", "x");
  EXPECT_FALSE(store.sismember("k", "x"));
  EXPECT_TRUE(store.exists("k"));  // the hash still lives there
  store.sadd("k", "y");
  // One call sets the lifetime of both the set and the hash stored under k.
  store.expire("k", 5s);
  clock->advance(5s);
  EXPECT_FALSE(store.exists("k"));
  EXPECT_EQ(store.stored(), 0u);  // both met expired and removed

  // A zero lifetime is over at once, so nothing can be found afterwards.
  store.sadd_many("m", {"a", "b"}, 0s);
  EXPECT_FALSE(store.exists("m"));
  store.sadd_many("m", {"a", "b"}, 10s);
  EXPECT_EQ(sorted(store.smembers("m")), (std::vector<std::string>{"a", "b"}));
  store.hset("m", "f", "v");
  store.del("m");
  EXPECT_FALSE(store.exists("m"));
  EXPECT_TRUE(store.list_drain("m").empty());
  store.expire("nothing", 5s);
  EXPECT_FALSE(store.exists("nothing"));
}

// A batch added again only renews the set's lifetime while the set still
// holds all of it: whatever took a member out, the next addition puts it
// back.
TEST_F(CollectionStoreTest, ABatchAddedAgainPutsBackWhatLeftTheSet) {
  const auto batch = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  store.sadd_batch("s", batch, 10s);
  store.sadd("s", "c");
  store.sadd_batch("s", batch, 10s);
  EXPECT_EQ(sorted(store.smembers("s")), (std::vector<std::string>{"a", "b", "c"}));

  store.srem("s", "a");
  store.sadd_batch("s", batch, 10s);
  EXPECT_EQ(sorted(store.smembers("s")), (std::vector<std::string>{"a", "b", "c"}));

  store.del("s");
  store.sadd_batch("s", batch, 10s);
  EXPECT_EQ(sorted(store.smembers("s")), (std::vector<std::string>{"a", "b"}));

  // Each addition renews the lifetime; once it has passed, the set starts anew.
  clock->advance(9s);
  // Renewed at 9 s, the set lasts until 19 s: present at 18 s, gone one second later.
  store.sadd_batch("s", batch, 10s);
  clock->advance(9s);
  EXPECT_TRUE(store.sismember("s", "a"));
  clock->advance(1s);
  EXPECT_FALSE(store.exists("s"));
  store.sadd_batch("s", batch, 10s);
  EXPECT_EQ(sorted(store.smembers("s")), (std::vector<std::string>{"a", "b"}));

  // Another batch of the same ids is added whole.
  store.srem("s", "b");
  // The copy holds equal text behind a different pointer, so b must come back even though this
  // batch object was never added before.
  store.sadd_batch("s", std::make_shared<const std::vector<std::string>>(*batch), 10s);
  EXPECT_EQ(sorted(store.smembers("s")), (std::vector<std::string>{"a", "b"}));
}

TEST(CollectionStoreConcurrency, NoHashIncrementIsLost) {
  CollectionStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) store.hincrby("votes", "brest", 1, std::chrono::seconds(60));
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads of 1000 increments each make 8000; a lost update would leave less.
  EXPECT_EQ(store.hgetall("votes").front().second, "8000");
}

}  // namespace
