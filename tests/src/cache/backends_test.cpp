// One table of cache behaviours, run on the in-memory backend and on a real
// Redis server: callers must not be able to tell the two apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "src/cache/cache.hpp"
#include "src/support/log.hpp"
#include "tests/src/cache/room.hpp"
#include "tests/fakes/redis_server.hpp"
#include "tests/fakes/run.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using velk::cache::Cache;
using velk::cache::mem::ManualClock;

using velk::cache_tests::Room;

enum class Store { Memory, Redis };
// GoogleTest picks this up by argument-dependent lookup, so failure messages show "memory" or
// "redis" instead of raw bytes.
void PrintTo(Store s, std::ostream* os) { *os << (s == Store::Memory ? "memory" : "redis"); }

// Time on the Redis server cannot be moved, so every lifetime it holds is
// shortened instead, and keys whose time is up are removed, which is what
// the passing of that time would do.
constexpr std::string_view kAgeKeys = R"(local ms = tonumber(ARGV[1])
for _, k in ipairs(redis.call('KEYS', '*')) do
  local left = redis.call('PTTL', k)
  if left > 0 then
    if left <= ms then redis.call('DEL', k) else redis.call('PEXPIRE', k, left - ms) end
  end
end
return 0)";

// One Redis server is started for the whole suite and shared by its tests, while the cache, the
// clock and the log capture are new for each. clock stands above cache because the memory cache is
// built from it, and the test moves that same clock.
struct BackendTest : ::testing::TestWithParam<Store> {
  static inline std::unique_ptr<velk::fakes::RedisServer> server;
  static void SetUpTestSuite() { server = std::make_unique<velk::fakes::RedisServer>(); }
  static void TearDownTestSuite() { server.reset(); }

  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // GoogleTest sets the parameter before it builds the fixture, so GetParam works in this
  // initialiser. It runs ahead of SetUp, so the server must already exist, which SetUpTestSuite
  // sees to.
  Cache cache = GetParam() == Store::Memory ? Cache::in_memory(clock) : Cache::on_redis(server->url());
  velk::support::log::Capture capture;

  // The Redis store outlives a test, so it is emptied first; a key left behind would upset the
  // checks for absent keys. The memory store is new with each fixture.
  void SetUp() override {
    if (GetParam() == Store::Redis) {
      ASSERT_TRUE(server->running());
      ASSERT_TRUE(redis({"FLUSHALL"}));
    }
  }

  // For the Redis backend alone: the memory backend has no raw connection, so callers test the
  // parameter first. conn stays a local so that it lives until the command is done.
  velk::cache::redis::Outcome redis(velk::cache::redis::Args args) {
    auto conn = cache.raw_conn();
    return run((*conn)->command(std::move(args)));
  }
  void advance(std::chrono::seconds by) {
    if (GetParam() == Store::Memory) {
      clock->advance(by);
    } else {
      // The "0" says that no key names follow, so the milliseconds arrive as ARGV[1]. For 50s that
      // is 50000: a key with 100000 left keeps 50000, one with 50000 or less is deleted, and one
      // without a lifetime, for which PTTL gives -1, is passed over.
      ASSERT_TRUE(redis({"EVAL", std::string(kAgeKeys), "0", std::to_string(by.count() * 1000)}));
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
  void wait(asio::awaitable<void> task) { velk::fakes::run(io, std::move(task)); }
  std::vector<std::string> lines() { return capture.lines(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, BackendTest, ::testing::Values(Store::Memory, Store::Redis),
                         [](const auto& info) { return info.param == Store::Memory ? "Memory" : "Redis"; });

// The rows reuse one key, each write replacing the last. Blanks after the value are allowed, other
// text after it is not, and a number is no string.
TEST_P(BackendTest, StoredTextReadsBackOnlyAsOneWholeJsonValue) {
  struct Case {
    std::string stored;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {R"("salle")", "salle"},
      {"salle", std::nullopt},
      {R"("salle" x)", std::nullopt},
      {"\"salle\" \n\t", "salle"},
      {"", std::nullopt},
      {"42", std::nullopt},
  };
  for (const auto& c : cases) {
    wait(cache.set_local("detail:v2:1:7", c.stored, 60));
    EXPECT_EQ(run(cache.get<std::string>("detail:v2:1:7")), c.read) << c.stored;
  }
  auto events = capture.events();
  // Four of the six rows are unreadable, and each gives one warning; the two that read "salle" log
  // nothing.
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, velk::support::log::Level::Warn);
    EXPECT_EQ(e.module, "velk::cache");
    EXPECT_EQ(e.message, "cache: stored value could not be read back");
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"key", "detail:v2:1:7"}));
    EXPECT_EQ(e.fields[1].first, "error");
    EXPECT_FALSE(e.fields[1].second.empty());
  }
  // The unreadable text stays where it is.
  EXPECT_EQ(run(cache.get_raw("detail:v2:1:7")), "42");
}

TEST_P(BackendTest, RecordsListsAndMapsRoundTripAsTheirJsonForms) {
  const Room room{"Amphi B", 2};
  wait(cache.set("asso:1", room, 60));
  EXPECT_EQ(run(cache.get_raw("asso:1")), R"({"name":"Amphi B","floor":2})");
  EXPECT_EQ(run(cache.get<Room>("asso:1")), room);
  // A field missing from the stored form makes the whole value unreadable.
  wait(cache.set_local("asso:2", R"({"name":"x"})", 60));
  EXPECT_EQ(run(cache.get<Room>("asso:2")), std::nullopt);
  EXPECT_NE(capture.events().at(0).fields.at(1).second.find("floor"), std::string::npos);

  const std::map<std::string, std::vector<Room>> nested{{"a", {room}}, {"b", {}}};
  wait(cache.set("k", nested, 60));
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((run(cache.get<std::map<std::string, std::vector<Room>>>("k"))), nested);
  wait(cache.set("flag", true, 60));
  EXPECT_EQ(run(cache.get<bool>("flag")), true);
  // A std::uint8_t is a character type to C++ streams; it has to be stored as the number 7.
  wait(cache.set("n", std::uint8_t{7}, 60));
  EXPECT_EQ(run(cache.get_raw("n")), "7");
  wait(cache.set("v", velk_core::json::parse(R"({"b":[1,2.5],"a":null})").value(), 60));
  EXPECT_EQ(velk_core::json::dump(*run(cache.get<velk_core::json::Value>("v"))), R"({"b":[1,2.5],"a":null})");
}

TEST_P(BackendTest, TypedWriteQuotesTextWhileThePlainWriteStoresItBare) {
  wait(cache.set("handoff:1", std::string("abc"), 60));
  EXPECT_EQ(run(cache.get_raw("handoff:1")), R"("abc")");
  wait(cache.set_local("handoff:1", "abc", 60));
  EXPECT_EQ(run(cache.get_raw("handoff:1")), "abc");
}

TEST_P(BackendTest, KeysHoldingOnlyCollectionsAreTextMisses) {
  wait(cache.hset("rooms:map", "f", "v"));
  // On Redis a GET on a hash answers with a type error; it has to come out as a quiet miss, as in
  // memory.
  EXPECT_EQ(run(cache.get<std::string>("rooms:map")), std::nullopt);
  EXPECT_EQ(run(cache.get_raw("rooms:map")), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_P(BackendTest, CopiesShareOneStoreAndOperationsOutliveTheirHandle) {
  Cache other = cache.clone();
  wait(cache.set("events:1:7", std::vector<std::string>{"a"}, 60));
  EXPECT_EQ(run(other.get<std::vector<std::string>>("events:1:7")), (std::vector<std::string>{"a"}));
  wait(other.hset("h", "f", "v"));
  EXPECT_EQ(run(cache.hlen("h")), 1u);

  // The coroutine starts when it is run, and by then its Cache handle gone has been destroyed. The
  // operation must therefore hold the store itself, not refer back to the handle.
  asio::awaitable<std::optional<std::string>> pending = [&] {
    Cache gone = cache.clone();
    return gone.get_raw("events:1:7");
  }();
  EXPECT_EQ(run(std::move(pending)), R"(["a"])");
}

TEST_P(BackendTest, SharedWritesWithoutARemoteStayLocal) {
  wait(cache.set("rooms:registry", 1, 60));
  EXPECT_EQ(run(cache.get<int>("rooms:registry")), 1);
  EXPECT_EQ(run(cache.get<int>("rooms:other")), std::nullopt);
}

TEST_P(BackendTest, RewritesTouchOnlyLiveValuesAndKeepOrMoveTheirExpiry) {
  wait(cache.set_existing("session:1", std::string("a")));
  wait(cache.set_existing_with_ttl("session:1", std::string("a"), 3600));
  EXPECT_FALSE(run(cache.exists("session:1")));

  // The rewrite at 50s keeps the 50s that were left, so the value ends at 100s. Had the lifetime
  // started anew, it would still be there.
  wait(cache.set("session:1", std::string("old"), 100));
  advance(50s);
  wait(cache.set_existing("session:1", std::string("new")));
  EXPECT_EQ(run(cache.get<std::string>("session:1")), "new");
  advance(50s);
  EXPECT_EQ(run(cache.get<std::string>("session:1")), std::nullopt);
  // An expired value counts as absent, so the rewrite does not bring it back.
  wait(cache.set_existing("session:1", std::string("again")));
  EXPECT_EQ(run(cache.get_raw("session:1")), std::nullopt);

  wait(cache.set("session:2", std::string("old"), 100));
  wait(cache.set_existing_with_ttl("session:2", std::string("new"), 3600));
  advance(3599s);
  EXPECT_EQ(run(cache.get<std::string>("session:2")), "new");
  advance(1s);
  EXPECT_FALSE(run(cache.exists("session:2")));
}

// A lifetime of UINT64_MAX seconds does not fit a signed 64-bit duration, and a plain conversion
// could turn negative, an expiry in the past. One second short of the fallback lifetime the values
// and the lock must still be there.
TEST_P(BackendTest, AnEnormousLifetimeIsLongNotAlreadyOver) {
  wait(cache.set_local("k", "v", UINT64_MAX));
  wait(cache.set("t", 1, UINT64_MAX));
  EXPECT_TRUE(run(cache.try_lock("l", UINT64_MAX)));
  advance(std::chrono::seconds(velk::cache::mem::kFallbackLifetimeSeconds - 1));
  EXPECT_EQ(run(cache.get_raw("k")), "v");
  EXPECT_EQ(run(cache.get<int>("t")), 1);
  EXPECT_FALSE(run(cache.try_lock("l", 1)));
}

TEST_P(BackendTest, DelExistsAndTouchCoverTextsAndCollectionsAlike) {
  wait(cache.set_add("evown:1", "e"));
  EXPECT_TRUE(run(cache.exists("evown:1")));
  wait(cache.del("evown:1"));
  EXPECT_FALSE(run(cache.exists("evown:1")));
  wait(cache.set_local("text", "t", 60));
  wait(cache.del("text"));
  EXPECT_FALSE(run(cache.exists("text")));

  wait(cache.touch("missing", 60));
  EXPECT_FALSE(run(cache.exists("missing")));

  // touch replaces the lifetime of the text, 10s by 100s, and gives one to the hash, which had
  // none; both are there at 99s and gone at 100s.
  wait(cache.set_local("text", "t", 10));
  wait(cache.hset("hash", "f", "v"));  // no lifetime
  wait(cache.touch("text", 100));
  wait(cache.touch("hash", 100));
  advance(99s);
  EXPECT_TRUE(run(cache.exists("text")));
  EXPECT_TRUE(run(cache.exists("hash")));
  advance(1s);
  EXPECT_FALSE(run(cache.exists("text")));
  EXPECT_FALSE(run(cache.exists("hash")));
}

TEST_P(BackendTest, ALockIsTakenOnceUntilDeletedOrExpired) {
  EXPECT_TRUE(run(cache.try_lock("lock:record_codes:1", 30)));
  EXPECT_EQ(run(cache.get_raw("lock:record_codes:1")), "1");
  EXPECT_FALSE(run(cache.try_lock("lock:record_codes:1", 30)));
  wait(cache.del("lock:record_codes:1"));
  EXPECT_TRUE(run(cache.try_lock("lock:record_codes:1", 30)));
  // The refused attempt at 29s must not prolong the lock, for it has to be free one second later.
  advance(29s);
  EXPECT_FALSE(run(cache.try_lock("lock:record_codes:1", 30)));
  advance(1s);
  EXPECT_TRUE(run(cache.try_lock("lock:record_codes:1", 30)));
}

TEST_P(BackendTest, CountersCountInAFixedWindow) {
  // The first call starts the 60s window and the calls at 30s leave it alone, so the call at 60s
  // counts from 1 again; a sliding window would have given 4.
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 1u);
  advance(30s);
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 2u);
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 3u);
  EXPECT_EQ(run(cache.get_raw("rl:login:1")), "3");
  advance(30s);  // the window did not slide with the later calls
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 1u);

  // incr_by gives no lifetime: 5 - 7 = -2 is still there after 400 days.
  EXPECT_EQ(run(cache.incr_by("signature:writes:1", 5)), 5);
  EXPECT_EQ(run(cache.incr_by("signature:writes:1", -7)), -2);
  advance(std::chrono::hours(24 * 400));
  EXPECT_EQ(run(cache.get_raw("signature:writes:1")), "-2");
  // A count that went negative reads as 0.
  EXPECT_EQ(run(cache.incr_with_ttl("signature:writes:1", 60)), 0u);
  // The stored text goes from -2 to -1; just the returned count is held at 0.
  EXPECT_EQ(run(cache.get_raw("signature:writes:1")), "-1");
}

TEST_P(BackendTest, WithoutARemoteTheSharedLockIsAlwaysTakenAndNothingIsStored) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(cache.try_shared_lock("flight:events:1:7", 25)));
  EXPECT_FALSE(run(cache.exists("flight:events:1:7")));
}

TEST_P(BackendTest, SetsAddRemoveAndExpireAsAWhole) {
  wait(cache.set_add_many("fpc:codes:group:1", {}, 60));
  EXPECT_FALSE(run(cache.exists("fpc:codes:group:1")));
  wait(cache.set_add("fpc:codes:group:1", "A"));
  // The lifetime belongs to the whole set: A, added without one, expires together with B and C
  // after 100s.
  wait(cache.set_add_many("fpc:codes:group:1", {"B", "C"}, 100));
  advance(50s);
  wait(cache.set_add_many("fpc:codes:group:1", {}, 10));  // keeps the lifetime
  wait(cache.set_add("fpc:codes:group:1", "A"));
  auto members = run(cache.set_members("fpc:codes:group:1"));
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"A", "B", "C"}));
  advance(50s);
  EXPECT_TRUE(run(cache.set_members("fpc:codes:group:1")).empty());

  EXPECT_FALSE(run(cache.set_is_member("missing", "A")));
  EXPECT_TRUE(run(cache.set_members("missing")).empty());
  wait(cache.set_add("evown:1", "e"));
  EXPECT_TRUE(run(cache.set_is_member("evown:1", "e")));
  // Removing a value that is not a member changes nothing; removing the last member makes the key
  // itself vanish.
  wait(cache.set_remove("evown:1", "x"));
  wait(cache.set_remove("evown:1", "e"));
  EXPECT_FALSE(run(cache.exists("evown:1")));
}

TEST_P(BackendTest, SortedMembersComeHighestScoreFirst) {
  wait(cache.add_to_sorted("fiches:ue:1", "five", 5));
  wait(cache.add_to_sorted("fiches:ue:1", "nine", 9));
  wait(cache.add_to_sorted("fiches:ue:1", "seven", 7));
  EXPECT_EQ(run(cache.sorted_members("fiches:ue:1")), (std::vector<std::string>{"nine", "seven", "five"}));
  // Adding a member again replaces its score, 5 by 10, with no second entry. On equal scores the
  // names come in reverse alphabetical order, as Redis sorts a reversed range: five before eight.
  wait(cache.add_to_sorted("fiches:ue:1", "five", 10));
  wait(cache.add_to_sorted("fiches:ue:1", "eight", 10));
  EXPECT_EQ(run(cache.sorted_members("fiches:ue:1")),
            (std::vector<std::string>{"five", "eight", "nine", "seven"}));
  EXPECT_TRUE(run(cache.sorted_members("missing")).empty());
}

TEST_P(BackendTest, HashesKeepFieldsCountAndExpireFromTheirLastWrite) {
  wait(cache.hset("push:subs:1", "a", "1"));
  advance(std::chrono::hours(24 * 1000));
  EXPECT_EQ(run(cache.hlen("push:subs:1")), 1u);  // no lifetime

  wait(cache.hset_with_ttl("emarg:ue-shared:1:2", "f", "v", 100));
  advance(90s);
  // Each write restarts the lifetime of the whole hash: f, written at 0s, is still there at 180s
  // because g was written at 90s, and both are gone at 190s.
  wait(cache.hset_with_ttl("emarg:ue-shared:1:2", "g", "w", 100));
  advance(90s);
  auto pairs = run(cache.hgetall("emarg:ue-shared:1:2"));
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"f", "v"}, {"g", "w"}}));
  advance(10s);
  EXPECT_EQ(run(cache.hlen("emarg:ue-shared:1:2")), 0u);

  wait(cache.hincrby("campusvotes:1", "nord", 1, 34560000));
  wait(cache.hincrby("campusvotes:1", "nord", 1, 34560000));
  wait(cache.hincrby("campusvotes:1", "sud", 1, 34560000));
  pairs = run(cache.hgetall("campusvotes:1"));
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"nord", "2"}, {"sud", "1"}}));

  wait(cache.hdel("campusvotes:1", "nord"));
  wait(cache.hdel("campusvotes:1", "sud"));
  EXPECT_FALSE(run(cache.exists("campusvotes:1")));
  EXPECT_EQ(run(cache.hlen("missing")), 0u);
}

// A missing list is an empty answer, not an error, and draining it leaves nothing for the second
// call to find.
TEST_P(BackendTest, DrainingAMissingListGivesNothingEachTime) {
  EXPECT_TRUE(run(cache.list_drain("signal:outbox")).empty());
  EXPECT_TRUE(run(cache.list_drain("signal:outbox")).empty());
}

}  // namespace
