/*
 * Checks the typed cache over the memory backend, first alone, then with a fake remote shared
 * cache behind it: which misses go to the remote, what a fetched value leaves behind, which writes
 * travel and how a failing remote is absorbed. A test fills or scripts the fake service, runs
 * cache operations one at a time to their end, then reads the recorded calls and the captured log.
 * Lifetimes are checked by moving a manual clock, so apart from the remote timeouts nothing waits
 * in real time.
 */
#include "src/cache/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "src/support/log.hpp"
#include "tests/src/cache/room.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/shared_cache.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using velk::cache::Cache;
using velk::cache::mem::ManualClock;
using velk::fakes::FakeServer;
using velk::fakes::Recorded;
using velk::fakes::Script;
using velk::fakes::SharedCacheFake;

using velk::cache_tests::Room;

// Holds what both fixtures below need. As base members, clock and io are built before the caches
// that use them.
struct CacheTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  velk::support::log::Capture capture;

  template <class T>
  T run(asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
  void wait(asio::awaitable<void> task) { velk::fakes::run(io, std::move(task)); }
  std::vector<std::string> lines() { return capture.lines(); }
};

// The memory backend alone, no remote.
struct LocalCacheTest : CacheTest {
  Cache cache = Cache::in_memory(clock);
};

// The memory backend with the fake remote shared cache.
struct SharedCacheTest : CacheTest {
  FakeServer fake;
  SharedCacheFake service{fake};
  Cache cache = with_remote(service.base_url(), 8s);

  // Also builds further caches on the same fake server and clock, for a bad address or a short
  // limit. The timeout is set after client_options has derived the options, so it is the one that
  // holds.
  Cache with_remote(std::string base, std::chrono::milliseconds timeout) {
    auto options = velk::cache::remote::client_options(fake.client_options());
    options.total_timeout = timeout;
    return Cache::in_memory_with_remote(velk::cache::remote::RemoteCache(io, std::move(base), service.token(), options),
                                        clock);
  }
  std::size_t gets() { return service.count("GET"); }
};

// --- typed reads --------------------------------------------------------------

TEST_F(LocalCacheTest, AMemoryBackendHasNoRawConnection) {
  auto conn = cache.raw_conn();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "not implemented: raw_conn unsupported in memory backend");
  EXPECT_EQ(cache.shared_remote("events:1:7"), nullptr);
}

// A key may hold a text and a collection at once in memory (on Redis a key
// has one type); deleting it removes both.
TEST_F(LocalCacheTest, DelRemovesTheTextAndTheCollectionOfOneKey) {
  wait(cache.set_local("both", "t", 60));
  wait(cache.hset("both", "f", "v"));
  wait(cache.del("both"));
  EXPECT_FALSE(run(cache.exists("both")));
  EXPECT_TRUE(run(cache.hgetall("both")).empty());
}

// A shared read takes the value kept decoded while the stored text is the
// one it was decoded from: whichever write changes the text, through the
// cache or on the store itself, the next read must see it.
TEST_F(LocalCacheTest, ASharedValueLastsUntilItsTextIsWrittenAgain) {
  using List = std::vector<std::string>;
  // A way past the cache to the store itself, so that the rows can change the text without the
  // cache being called.
  auto& strings = std::get<velk::cache::Memory>(cache.backend()).store->strings;
  auto list = [&] { return run(cache.get_shared<List>("k")); };
  wait(cache.set("k", List{"1"}, 60));
  const auto first = list();
  ASSERT_TRUE(first);
  EXPECT_EQ(list(), first);

  struct Case {
    const char* write;
    std::function<void()> apply;
    List now;
  };
  // The rows build on each other: the set_existing rows need the live key left by the row before,
  // "the same text again" needs its ["6"], and set_nx writes only to a missing key, hence the del.
  const Case cases[] = {
      {"set", [&] { wait(cache.set("k", List{"2"}, 60)); }, {"2"}},
      {"set_existing", [&] { wait(cache.set_existing("k", List{"3"})); }, {"3"}},
      {"set_existing_with_ttl", [&] { wait(cache.set_existing_with_ttl("k", List{"4"}, 60)); }, {"4"}},
      {"the store's set", [&] { strings.set("k", R"(["5"])", std::nullopt); }, {"5"}},
      {"the store's set_if_present", [&] { strings.set_if_present("k", R"(["6"])", std::nullopt); }, {"6"}},
      {"the same text again", [&] { strings.set("k", R"(["6"])", std::nullopt); }, {"6"}},
      {"del then set_nx", [&] { strings.del("k"); strings.set_nx("k", R"(["7"])", velk::cache::mem::Lifetime(60s)); }, {"7"}},
  };
  for (const auto& c : cases) {
    c.apply();
    const auto read = list();
    ASSERT_TRUE(read) << c.write;
    EXPECT_EQ(*read, c.now) << c.write;
    EXPECT_EQ(list(), read) << c.write;
  }
  wait(cache.del("k"));
  EXPECT_FALSE(list());

  auto count = [&] { return run(cache.get_shared<std::int64_t>("n")); };
  // Counters change the stored text in place: n goes from absent to 1, 2, 3 and then by 4 to 7,
  // and a decoded value kept from the read before would lag behind each time.
  for (std::int64_t expected : {1, 2, 3}) {
    strings.incr("n", velk::cache::mem::Lifetime(60s));
    ASSERT_TRUE(count());
    EXPECT_EQ(*count(), expected);
  }
  strings.incr_by("n", 4);
  EXPECT_EQ(*count(), 7);
}

TEST_F(LocalCacheTest, AHashFieldHoldingTextCountsFromZero) {
  wait(cache.hset("campusvotes:1", "sud", "many"));
  // Text that is no number counts as 0, so adding 1 replaces "many" by "1". Redis itself answers
  // HINCRBY on such a field with an error.
  wait(cache.hincrby("campusvotes:1", "sud", 1, 34560000));
  EXPECT_EQ(run(cache.hgetall("campusvotes:1")), (std::vector<std::pair<std::string, std::string>>{{"sud", "1"}}));
}

// --- remote fill --------------------------------------------------------------

TEST_F(SharedCacheTest, ASharedMissIsFilledOnceAndServedLocallyFor900Seconds) {
  service.put("detail:v2:5:20250101", R"({"name":"Amphi B","floor":2})");
  EXPECT_EQ(run(cache.get<Room>("detail:v2:5:20250101")), (Room{"Amphi B", 2}));
  EXPECT_EQ(gets(), 1u);
  // The fetched text is kept byte for byte, not written anew.
  service.put("detail:v2:5:20250101", R"({"floor":3, "name":"Amphi C"})");
  // At 899s the fetched value still answers, though the remote has changed; at 900s it has expired
  // and the next read fetches again, making two requests in all.
  clock->advance(899s);
  EXPECT_EQ(run(cache.get<Room>("detail:v2:5:20250101")), (Room{"Amphi B", 2}));
  EXPECT_EQ(gets(), 1u);
  clock->advance(1s);
  EXPECT_EQ(run(cache.get<Room>("detail:v2:5:20250101")), (Room{"Amphi C", 3}));
  EXPECT_EQ(run(cache.get_raw("detail:v2:5:20250101")), R"({"floor":3, "name":"Amphi C"})");
  ASSERT_EQ(gets(), 2u);
  EXPECT_EQ(service.calls()[0].raw_path, "/c/detail:v2:5:20250101");
  EXPECT_TRUE(lines().empty());
}

// A local text that is present settles the read even when it cannot be decoded: the good value on
// the remote is not fetched in its place.
TEST_F(SharedCacheTest, AnUnreadableLocalValueWarnsAndDoesNotAskTheRemote) {
  service.put("events:1:7", R"(["a"])");
  wait(cache.set_local("events:1:7", "not json", 60));
  EXPECT_EQ(run(cache.get<std::vector<std::string>>("events:1:7")), std::nullopt);
  EXPECT_EQ(gets(), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"WARN cache: stored value could not be read back"}));
}

TEST_F(SharedCacheTest, UnparsableRemoteTextIsAbsentAndNeverKept) {
  service.put("events:1:7", R"({"not":"a list"})");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(run(cache.get<std::vector<std::string>>("events:1:7")), std::nullopt);
  // Two reads, two requests: nothing was kept from the first. Unlike an unreadable local value, an
  // unreadable remote one is not logged.
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(run(cache.get_raw("events:1:7")), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_F(SharedCacheTest, OnlySharedKeysAreFilledFromTheRemote) {
  // The prefix does not decide alone: detail:v2:block:7 is kept local, though detail:v2:5:20250101
  // is shared. Each key has a value on the remote, so a wrong fetch would show.
  for (std::string key : {"grades:report:1", "session:1", "flight:events:1:7", "detail:v2:block:7"}) {
    service.put(key, R"("remote")");
    EXPECT_EQ(run(cache.get<std::string>(key)), std::nullopt) << key;
  }
  EXPECT_EQ(gets(), 0u);
  EXPECT_EQ(cache.shared_remote("grades:report:1"), nullptr);
  EXPECT_NE(cache.shared_remote("rooms:registry"), nullptr);
}

TEST_F(SharedCacheTest, AnExpiredLocalValueSendsASharedKeyToTheRemote) {
  wait(cache.set_local("fpc:full_catalog", R"("old")", 10));
  service.put("fpc:full_catalog", R"("new")");
  clock->advance(10s);
  EXPECT_EQ(run(cache.get<std::string>("fpc:full_catalog")), "new");
}

TEST_F(SharedCacheTest, FailedOrRefusedRemoteReadsAreMisses) {
  service.put("events:1:7", R"(["a"])");
  for (int status : {404, 204, 500, 503}) {
    service.script("GET", Script{status, {}, status == 204 ? "" : R"(["a"])"});
    EXPECT_EQ(run(cache.get<std::vector<std::string>>("events:1:7")), std::nullopt) << status;
  }
  Script silent;
  silent.never_answer = true;
  service.script("GET", silent);
  Cache slow = with_remote(service.base_url(), 300ms);
  EXPECT_EQ(run(slow.get<std::vector<std::string>>("events:1:7")), std::nullopt);
  EXPECT_EQ(run(cache.get_raw("events:1:7")), std::nullopt);
  auto l = lines();
  // One line for five failed reads: the refused statuses pass silently, and the timeout alone is
  // logged.
  ASSERT_EQ(l.size(), 1u) << testing::PrintToString(l);
  EXPECT_TRUE(l[0].starts_with("DEBUG remote cache get failed: "));
}

TEST_F(SharedCacheTest, ARemoteFillNeverReplacesANewerLocalWrite) {
  auto store = std::get<velk::cache::Memory>(cache.backend()).store;
  // The local write lands while the remote request is under way.
  fake.route("cache.test", "GET", "*", [store](const Recorded&) {
    store->strings.set("events:1:7", R"(["fresh"])", 60s);
    return Script{200, {}, R"(["stale"])"};
  });
  // This caller still gets the text it fetched, but the fill finds a live value and leaves it, so
  // the next read gives "fresh".
  EXPECT_EQ(run(cache.get<std::vector<std::string>>("events:1:7")), (std::vector<std::string>{"stale"}));
  EXPECT_EQ(run(cache.get<std::vector<std::string>>("events:1:7")), (std::vector<std::string>{"fresh"}));
}

// --- typed writes -------------------------------------------------------------

TEST_F(SharedCacheTest, SharedWritesReachTheRemoteWithTheirLifetime) {
  wait(cache.set("rooms:registry", Room{"Amphi B", 2}, 3600));
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].raw_path, "/c/rooms:registry");
  EXPECT_EQ(calls[0].ttl, "3600");
  EXPECT_EQ(calls[0].body, R"({"name":"Amphi B","floor":2})");
  EXPECT_EQ(run(cache.get_raw("rooms:registry")), calls[0].body);

  // Local, per-user and lock keys stay here, whatever the operation.
  for (std::string key : {"session:1", "grades:report:1", "events:user:1:2:7", "detail:v2:block:7", "flight:7"}) {
    wait(cache.set(key, std::string("v"), 60));
    wait(cache.set_existing(key, std::string("w")));
    EXPECT_EQ(run(cache.get<std::string>(key)), "w") << key;
  }
  wait(cache.hset("rooms:map", "f", "v"));
  wait(cache.set_add("assos:all", "a"));
  EXPECT_TRUE(run(cache.try_lock("roombusycalc:1:7", 30)));
  wait(cache.set_local("annuaire:1", "[]", 60));
  // Even for a shared key, set_existing, set_local and del work on the local store alone, so the
  // count stays at the one PUT from the first set.
  wait(cache.set_existing("rooms:registry", std::string("x")));
  wait(cache.del("rooms:registry"));
  EXPECT_EQ(service.calls().size(), 1u);
}

// The local write holds whatever the remote says; both failures are logged at debug level and not
// passed to the caller.
TEST_F(SharedCacheTest, ARefusedOrLostRemoteWriteKeepsTheLocalValue) {
  service.script("PUT", Script{500, {}, ""});
  wait(cache.set("events:1:7", std::vector<std::string>{"a"}, 60));
  EXPECT_EQ(run(cache.get<std::vector<std::string>>("events:1:7")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG remote cache set refused: 500 Internal Server Error"}));

  Cache nowhere = with_remote("http://cache.test", 8s);  // clear text: refused
  wait(nowhere.set("events:1:8", std::vector<std::string>{"b"}, 60));
  EXPECT_EQ(run(nowhere.get<std::vector<std::string>>("events:1:8")), (std::vector<std::string>{"b"}));
  EXPECT_EQ(lines().back(), "DEBUG remote cache set: bad base url");
}

// --- keys, locks and counters -------------------------------------------------

TEST_F(SharedCacheTest, TheSharedLockAsksTheRemoteForAnyKey) {
  EXPECT_TRUE(run(cache.try_shared_lock("flight:events:1:7", 25)));
  EXPECT_FALSE(run(cache.try_shared_lock("flight:events:1:7", 25)));  // held elsewhere
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].raw_path, "/lock/flight:events:1:7");
  EXPECT_EQ(calls[0].ttl, "25");
  EXPECT_FALSE(run(cache.exists("flight:events:1:7")));
  // A 200 with an empty body is no grant: the status alone does not give the lock. "other" also
  // shows that the key needs no shared prefix.
  service.script("POST", Script{200, {}, ""});
  EXPECT_FALSE(run(cache.try_shared_lock("other", 25)));
}

// With no answer the lock is granted, so a lost remote holds up no work; it also means that two
// callers may both get it during that time.
TEST_F(SharedCacheTest, AnUnreachableRemoteDoesNotHoldTheSharedLock) {
  Script silent;
  silent.never_answer = true;
  service.script("POST", silent);
  Cache slow = with_remote(service.base_url(), 300ms);
  EXPECT_TRUE(run(slow.try_shared_lock("flight:events:1:7", 25)));
  Cache nowhere = with_remote("not a url", 8s);
  EXPECT_TRUE(run(nowhere.try_shared_lock("flight:events:1:7", 25)));
  // The timed-out request leaves no line here, unlike a timed-out read; the bad address is the one
  // thing logged.
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG remote cache lock: bad base url"}));
}

// --- collections --------------------------------------------------------------

TEST_F(SharedCacheTest, CollectionsUnderSharedPrefixesNeverTravel) {
  // The remote has a value under the same key, and the hash read must still come from the local
  // store.
  service.put("rooms:registry", R"({"1":"A"})");
  wait(cache.hset("rooms:registry", "1", "A"));
  wait(cache.hset_with_ttl("rooms:map", "1", "A", 60));
  wait(cache.set_add_many("assos:all", {"x"}, 60));
  wait(cache.add_to_sorted("fpc:x", "m", 1));
  EXPECT_EQ(run(cache.hgetall("rooms:registry")).size(), 1u);
  // A miss on a set or a list is final; it does not lead to a request.
  EXPECT_TRUE(run(cache.set_members("assos:other")).empty());
  EXPECT_TRUE(run(cache.list_drain("rooms:list")).empty());
  wait(cache.touch("rooms:registry", 60));
  EXPECT_TRUE(service.calls().empty());
}

}  // namespace
