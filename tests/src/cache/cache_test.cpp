#include "src/cache/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "src/log.hpp"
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

// A record with a JSON form of its own, as the cache's users have.
struct Room {
  std::string name;
  int floor = 0;
  static constexpr std::string_view json_name = "Room";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("name", &Room::name), field("floor", &Room::floor)};
  }
  bool operator==(const Room&) const = default;
};

struct CacheTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  velk::log::Capture capture;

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

  Cache with_remote(std::string base, std::chrono::milliseconds timeout) {
    auto options = velk::cache::remote::client_options(fake.client_options());
    options.total_timeout = timeout;
    return Cache::in_memory_with_remote(velk::cache::remote::RemoteCache(io, std::move(base), service.token(), options),
                                        clock);
  }
  std::size_t gets() { return service.count("GET"); }
};

// --- typed reads --------------------------------------------------------------

TEST_F(LocalCacheTest, StoredTextReadsBackOnlyAsOneWholeJsonValue) {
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
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, velk::log::Level::Warn);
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

TEST_F(LocalCacheTest, RecordsListsAndMapsRoundTripAsTheirJsonForms) {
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
  EXPECT_EQ((run(cache.get<std::map<std::string, std::vector<Room>>>("k"))), nested);
  wait(cache.set("flag", true, 60));
  EXPECT_EQ(run(cache.get<bool>("flag")), true);
  wait(cache.set("n", std::uint8_t{7}, 60));
  EXPECT_EQ(run(cache.get_raw("n")), "7");
  wait(cache.set("v", velk_core::json::parse(R"({"b":[1,2.5],"a":null})").value(), 60));
  EXPECT_EQ(velk_core::json::dump(*run(cache.get<velk_core::json::Value>("v"))), R"({"b":[1,2.5],"a":null})");
}

TEST_F(LocalCacheTest, TypedWriteQuotesTextWhileThePlainWriteStoresItBare) {
  wait(cache.set("handoff:1", std::string("abc"), 60));
  EXPECT_EQ(run(cache.get_raw("handoff:1")), R"("abc")");
  wait(cache.set_local("handoff:1", "abc", 60));
  EXPECT_EQ(run(cache.get_raw("handoff:1")), "abc");
}

TEST_F(LocalCacheTest, KeysHoldingOnlyCollectionsAreTextMisses) {
  wait(cache.hset("rooms:map", "f", "v"));
  EXPECT_EQ(run(cache.get<std::string>("rooms:map")), std::nullopt);
  EXPECT_EQ(run(cache.get_raw("rooms:map")), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_F(LocalCacheTest, CopiesShareOneStoreAndOperationsOutliveTheirHandle) {
  Cache other = cache.clone();
  wait(cache.set("events:1:7", std::vector<std::string>{"a"}, 60));
  EXPECT_EQ(run(other.get<std::vector<std::string>>("events:1:7")), (std::vector<std::string>{"a"}));
  wait(other.hset("h", "f", "v"));
  EXPECT_EQ(run(cache.hlen("h")), 1u);

  asio::awaitable<std::optional<std::string>> pending = [&] {
    Cache gone = cache.clone();
    return gone.get_raw("events:1:7");
  }();
  EXPECT_EQ(run(std::move(pending)), R"(["a"])");
}

TEST_F(LocalCacheTest, AMemoryBackendHasNoRawConnection) {
  auto conn = cache.raw_conn();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "not implemented: raw_conn unsupported in memory backend");
  EXPECT_EQ(cache.shared_remote("events:1:7"), nullptr);
}

// --- remote fill --------------------------------------------------------------

TEST_F(SharedCacheTest, ASharedMissIsFilledOnceAndServedLocallyFor900Seconds) {
  service.put("detail:v2:5:20250101", R"({"name":"Amphi B","floor":2})");
  EXPECT_EQ(run(cache.get<Room>("detail:v2:5:20250101")), (Room{"Amphi B", 2}));
  EXPECT_EQ(gets(), 1u);
  // The fetched text is kept byte for byte, not written anew.
  service.put("detail:v2:5:20250101", R"({"floor":3, "name":"Amphi C"})");
  clock->advance(899s);
  EXPECT_EQ(run(cache.get<Room>("detail:v2:5:20250101")), (Room{"Amphi B", 2}));
  EXPECT_EQ(gets(), 1u);
  clock->advance(1s);
  EXPECT_EQ(run(cache.get<Room>("detail:v2:5:20250101")), (Room{"Amphi C", 3}));
  EXPECT_EQ(run(cache.get_raw("detail:v2:5:20250101")), R"({"floor":3, "name":"Amphi C"})");
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(service.calls()[0].raw_path, "/c/detail:v2:5:20250101");
  EXPECT_TRUE(lines().empty());
}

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
  EXPECT_EQ(gets(), 2u);
  EXPECT_EQ(run(cache.get_raw("events:1:7")), std::nullopt);
  EXPECT_TRUE(lines().empty());
}

TEST_F(SharedCacheTest, OnlySharedKeysAreFilledFromTheRemote) {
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
  wait(cache.set_existing("rooms:registry", std::string("x")));
  wait(cache.del("rooms:registry"));
  EXPECT_EQ(service.calls().size(), 1u);
}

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

TEST_F(LocalCacheTest, SharedWritesWithoutARemoteStayLocal) {
  wait(cache.set("rooms:registry", 1, 60));
  EXPECT_EQ(run(cache.get<int>("rooms:registry")), 1);
  EXPECT_EQ(run(cache.get<int>("rooms:other")), std::nullopt);
}

TEST_F(LocalCacheTest, RewritesTouchOnlyLiveValuesAndKeepOrMoveTheirExpiry) {
  wait(cache.set_existing("session:1", std::string("a")));
  wait(cache.set_existing_with_ttl("session:1", std::string("a"), 3600));
  EXPECT_FALSE(run(cache.exists("session:1")));

  wait(cache.set("session:1", std::string("old"), 100));
  clock->advance(50s);
  wait(cache.set_existing("session:1", std::string("new")));
  EXPECT_EQ(run(cache.get<std::string>("session:1")), "new");
  clock->advance(50s);
  EXPECT_EQ(run(cache.get<std::string>("session:1")), std::nullopt);
  wait(cache.set_existing("session:1", std::string("again")));
  EXPECT_EQ(run(cache.get_raw("session:1")), std::nullopt);

  wait(cache.set("session:2", std::string("old"), 100));
  wait(cache.set_existing_with_ttl("session:2", std::string("new"), 3600));
  clock->advance(3599s);
  EXPECT_EQ(run(cache.get<std::string>("session:2")), "new");
  clock->advance(1s);
  EXPECT_FALSE(run(cache.exists("session:2")));
}

TEST_F(LocalCacheTest, AnEnormousLifetimeIsLongNotAlreadyOver) {
  wait(cache.set_local("k", "v", UINT64_MAX));
  wait(cache.set("t", 1, UINT64_MAX));
  EXPECT_TRUE(run(cache.try_lock("l", UINT64_MAX)));
  clock->advance(std::chrono::seconds(velk::cache::mem::kFallbackLifetimeSeconds - 1));
  EXPECT_EQ(run(cache.get_raw("k")), "v");
  EXPECT_EQ(run(cache.get<int>("t")), 1);
  EXPECT_FALSE(run(cache.try_lock("l", 1)));
}

// --- keys, locks and counters -------------------------------------------------

TEST_F(LocalCacheTest, DelExistsAndTouchCoverTextsAndCollectionsAlike) {
  wait(cache.set_add("evown:1", "e"));
  EXPECT_TRUE(run(cache.exists("evown:1")));
  wait(cache.set_local("both", "t", 60));
  wait(cache.hset("both", "f", "v"));
  wait(cache.del("both"));
  EXPECT_FALSE(run(cache.exists("both")));
  EXPECT_TRUE(run(cache.hgetall("both")).empty());

  wait(cache.touch("missing", 60));
  EXPECT_FALSE(run(cache.exists("missing")));

  wait(cache.set_local("text", "t", 10));
  wait(cache.hset("hash", "f", "v"));  // no lifetime
  wait(cache.touch("text", 100));
  wait(cache.touch("hash", 100));
  clock->advance(99s);
  EXPECT_TRUE(run(cache.exists("text")));
  EXPECT_TRUE(run(cache.exists("hash")));
  clock->advance(1s);
  EXPECT_FALSE(run(cache.exists("text")));
  EXPECT_FALSE(run(cache.exists("hash")));
}

TEST_F(LocalCacheTest, ALockIsTakenOnceUntilDeletedOrExpired) {
  EXPECT_TRUE(run(cache.try_lock("lock:record_codes:1", 30)));
  EXPECT_EQ(run(cache.get_raw("lock:record_codes:1")), "1");
  EXPECT_FALSE(run(cache.try_lock("lock:record_codes:1", 30)));
  wait(cache.del("lock:record_codes:1"));
  EXPECT_TRUE(run(cache.try_lock("lock:record_codes:1", 30)));
  clock->advance(29s);
  EXPECT_FALSE(run(cache.try_lock("lock:record_codes:1", 30)));
  clock->advance(1s);
  EXPECT_TRUE(run(cache.try_lock("lock:record_codes:1", 30)));
}

TEST_F(LocalCacheTest, CountersCountInAFixedWindow) {
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 1u);
  clock->advance(30s);
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 2u);
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 3u);
  EXPECT_EQ(run(cache.get_raw("rl:login:1")), "3");
  clock->advance(30s);  // the window did not slide with the later calls
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 1u);

  EXPECT_EQ(run(cache.incr_by("signature:writes:1", 5)), 5);
  EXPECT_EQ(run(cache.incr_by("signature:writes:1", -7)), -2);
  clock->advance(std::chrono::hours(24 * 400));
  EXPECT_EQ(run(cache.get_raw("signature:writes:1")), "-2");
  // A count that went negative reads as 0.
  EXPECT_EQ(run(cache.incr_with_ttl("signature:writes:1", 60)), 0u);
  EXPECT_EQ(run(cache.get_raw("signature:writes:1")), "-1");
}

TEST_F(LocalCacheTest, WithoutARemoteTheSharedLockIsAlwaysTakenAndNothingIsStored) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run(cache.try_shared_lock("flight:events:1:7", 25)));
  EXPECT_FALSE(run(cache.exists("flight:events:1:7")));
}

TEST_F(SharedCacheTest, TheSharedLockAsksTheRemoteForAnyKey) {
  EXPECT_TRUE(run(cache.try_shared_lock("flight:events:1:7", 25)));
  EXPECT_FALSE(run(cache.try_shared_lock("flight:events:1:7", 25)));  // held elsewhere
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].raw_path, "/lock/flight:events:1:7");
  EXPECT_EQ(calls[0].ttl, "25");
  EXPECT_FALSE(run(cache.exists("flight:events:1:7")));
  service.script("POST", Script{200, {}, ""});
  EXPECT_FALSE(run(cache.try_shared_lock("other", 25)));
}

TEST_F(SharedCacheTest, AnUnreachableRemoteDoesNotHoldTheSharedLock) {
  Script silent;
  silent.never_answer = true;
  service.script("POST", silent);
  Cache slow = with_remote(service.base_url(), 300ms);
  EXPECT_TRUE(run(slow.try_shared_lock("flight:events:1:7", 25)));
  Cache nowhere = with_remote("not a url", 8s);
  EXPECT_TRUE(run(nowhere.try_shared_lock("flight:events:1:7", 25)));
  EXPECT_EQ(lines(), (std::vector<std::string>{"DEBUG remote cache lock: bad base url"}));
}

// --- collections --------------------------------------------------------------

TEST_F(LocalCacheTest, SetsAddRemoveAndExpireAsAWhole) {
  wait(cache.set_add_many("fpc:codes:group:1", {}, 60));
  EXPECT_FALSE(run(cache.exists("fpc:codes:group:1")));
  wait(cache.set_add("fpc:codes:group:1", "A"));
  wait(cache.set_add_many("fpc:codes:group:1", {"B", "C"}, 100));
  clock->advance(50s);
  wait(cache.set_add_many("fpc:codes:group:1", {}, 10));  // keeps the lifetime
  wait(cache.set_add("fpc:codes:group:1", "A"));
  auto members = run(cache.set_members("fpc:codes:group:1"));
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"A", "B", "C"}));
  clock->advance(50s);
  EXPECT_TRUE(run(cache.set_members("fpc:codes:group:1")).empty());

  EXPECT_FALSE(run(cache.set_is_member("missing", "A")));
  EXPECT_TRUE(run(cache.set_members("missing")).empty());
  wait(cache.set_add("evown:1", "e"));
  EXPECT_TRUE(run(cache.set_is_member("evown:1", "e")));
  wait(cache.set_remove("evown:1", "x"));
  wait(cache.set_remove("evown:1", "e"));
  EXPECT_FALSE(run(cache.exists("evown:1")));
}

TEST_F(LocalCacheTest, SortedMembersComeHighestScoreFirst) {
  wait(cache.add_to_sorted("fiches:ue:1", "five", 5));
  wait(cache.add_to_sorted("fiches:ue:1", "nine", 9));
  wait(cache.add_to_sorted("fiches:ue:1", "seven", 7));
  EXPECT_EQ(run(cache.sorted_members("fiches:ue:1")), (std::vector<std::string>{"nine", "seven", "five"}));
  wait(cache.add_to_sorted("fiches:ue:1", "five", 10));
  wait(cache.add_to_sorted("fiches:ue:1", "eight", 10));
  EXPECT_EQ(run(cache.sorted_members("fiches:ue:1")),
            (std::vector<std::string>{"five", "eight", "nine", "seven"}));
  EXPECT_TRUE(run(cache.sorted_members("missing")).empty());
}

TEST_F(LocalCacheTest, HashesKeepFieldsCountAndExpireFromTheirLastWrite) {
  wait(cache.hset("push:subs:1", "a", "1"));
  clock->advance(std::chrono::hours(24 * 1000));
  EXPECT_EQ(run(cache.hlen("push:subs:1")), 1u);  // no lifetime

  wait(cache.hset_with_ttl("emarg:ue-shared:1:2", "f", "v", 100));
  clock->advance(90s);
  wait(cache.hset_with_ttl("emarg:ue-shared:1:2", "g", "w", 100));
  clock->advance(90s);
  auto pairs = run(cache.hgetall("emarg:ue-shared:1:2"));
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"f", "v"}, {"g", "w"}}));
  clock->advance(10s);
  EXPECT_EQ(run(cache.hlen("emarg:ue-shared:1:2")), 0u);

  wait(cache.hincrby("campusvotes:1", "nord", 1, 34560000));
  wait(cache.hincrby("campusvotes:1", "nord", 1, 34560000));
  wait(cache.hset("campusvotes:1", "sud", "many"));
  wait(cache.hincrby("campusvotes:1", "sud", 1, 34560000));
  pairs = run(cache.hgetall("campusvotes:1"));
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"nord", "2"}, {"sud", "1"}}));

  wait(cache.hdel("campusvotes:1", "nord"));
  wait(cache.hdel("campusvotes:1", "sud"));
  EXPECT_FALSE(run(cache.exists("campusvotes:1")));
  EXPECT_EQ(run(cache.hlen("missing")), 0u);
}

TEST_F(LocalCacheTest, DrainingAMissingListGivesNothingEachTime) {
  EXPECT_TRUE(run(cache.list_drain("signal:outbox")).empty());
  EXPECT_TRUE(run(cache.list_drain("signal:outbox")).empty());
}

TEST_F(SharedCacheTest, CollectionsUnderSharedPrefixesNeverTravel) {
  service.put("rooms:registry", R"({"1":"A"})");
  wait(cache.hset("rooms:registry", "1", "A"));
  wait(cache.hset_with_ttl("rooms:map", "1", "A", 60));
  wait(cache.set_add_many("assos:all", {"x"}, 60));
  wait(cache.add_to_sorted("fpc:x", "m", 1));
  EXPECT_EQ(run(cache.hgetall("rooms:registry")).size(), 1u);
  EXPECT_TRUE(run(cache.set_members("assos:other")).empty());
  EXPECT_TRUE(run(cache.list_drain("rooms:list")).empty());
  wait(cache.touch("rooms:registry", 60));
  EXPECT_TRUE(service.calls().empty());
}

}  // namespace
