// What only the Redis backend has: its address, its connection's faults,
// the server's own types and the commands it is sent. The behaviours both
// backends share are in backends_test.cpp.
#include "src/cache/redis.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "src/cache/cache.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/fake_server.hpp"
#include "tests/fakes/redis_server.hpp"
#include "tests/fakes/run.hpp"
#include "tests/fakes/shared_cache.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using velk::cache::Cache;
using velk::cache::redis::Address;
using velk::cache::redis::Args;
using velk::cache::redis::Reply;
using velk::cache::redis::parse_url;

// Gives each test its own loop and log capture. Tests run their tasks on io one at a time through
// run and wait, or spawn many and run the loop themselves.
struct RedisTest : ::testing::Test {
  asio::io_context io;
  velk::support::log::Capture capture;

  template <class T>
  T run(asio::awaitable<T> task) {
    return velk::fakes::run(io, std::move(task));
  }
  void wait(asio::awaitable<void> task) { velk::fakes::run(io, std::move(task)); }
  // Sends a command the cache has no method for. A failed command marks the test failed and yields
  // an empty Reply, so callers can read a field of the result directly.
  Reply raw(const Cache& cache, Args args) {
    auto conn = cache.raw_conn();
    EXPECT_TRUE(conn);
    auto out = run((*conn)->command(std::move(args)));
    // The message is evaluated only when the check fails, which is when there is an error to read.
    EXPECT_TRUE(out) << out.error();
    return out ? *out : Reply{};
  }
};

// A live server, emptied for each test.
struct LiveRedisTest : RedisTest {
  // Declared before the cache, whose address comes from it; being destroyed in reverse order, the
  // cache goes before the server.
  velk::fakes::RedisServer server;
  Cache cache = Cache::on_redis(server.url());
  LiveRedisTest() {
    EXPECT_TRUE(server.running());
    raw(cache, {"FLUSHALL"});
  }
};

TEST(RedisAddress, OnlyAPlainRedisAddressIsUsable) {
  struct Case {
    std::string url;
    std::optional<Address> address;
  };
  // A missing port means 6379 and a missing path means database 0. The user name may be empty
  // before the colon, percent escapes in the password are decoded, so s%40cret becomes s@cret, and
  // the brackets round an IPv6 host are dropped. Ports 0 and 70000 fall outside the valid range.
  const Case cases[] = {
      {"redis://127.0.0.1:6379", Address{"127.0.0.1", 6379, "", "", 0}},
      {"redis://cache.internal", Address{"cache.internal", 6379, "", "", 0}},
      {"redis://:s%40cret@h:7000/2", Address{"h", 7000, "", "s@cret", 2}},
      {"redis://velk:pw@h/", Address{"h", 6379, "velk", "pw", 0}},
      {"redis://[::1]:7001", Address{"::1", 7001, "", "", 0}},
      {"rediss://h:6380", std::nullopt},  // TLS, which this client cannot speak
      {"http://h:6379", std::nullopt},
      {"redis://", std::nullopt},
      {"redis://h:0", std::nullopt},
      {"redis://h:70000", std::nullopt},
      {"redis://h/db1", std::nullopt},
      {"127.0.0.1:6379", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.url);
    // Stops the test on a mismatch, so that past the next line both optionals are known to hold an
    // address.
    ASSERT_EQ(got.has_value(), c.address.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->host, c.address->host) << c.url;
    EXPECT_EQ(got->port, c.address->port) << c.url;
    EXPECT_EQ(got->username, c.address->username) << c.url;
    EXPECT_EQ(got->password, c.address->password) << c.url;
    EXPECT_EQ(got->db, c.address->db) << c.url;
  }
}

TEST_F(RedisTest, AnUnusableAddressWarnsOnceAndGivesNeutralResults) {
  // The rediss scheme makes the address unusable. Two operations follow but only one warning is
  // expected, so the warning does not come with each call.
  Cache cache = Cache::on_redis("rediss://:secret@h:6380");
  EXPECT_FALSE(run(cache.try_lock("l", 10)));
  EXPECT_EQ(run(cache.get_raw("k")), std::nullopt);
  // The address may hold a password: it is not logged.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARN cache: the redis address is unusable"}));
  EXPECT_TRUE(cache.raw_conn());
}

TEST_F(LiveRedisTest, KeysAndValuesTravelAsWholeArguments) {
  // If the key were written without its length, its tail would read as a complete FLUSHALL command
  // and the key named other would be lost.
  const std::string key = "annuaire:a b\r\n*1\r\n$8\r\nFLUSHALL\r\n";
  // The NUL is appended as a single character, because a literal converted to a string would end
  // at it.
  const std::string value = std::string("\"quoted\" \r\nSET x y\r\n") + '\0' + "after";
  wait(cache.set_local("other", "kept", 60));
  wait(cache.set_local(key, value, 60));
  EXPECT_EQ(run(cache.get_raw(key)), value);
  EXPECT_EQ(run(cache.get_raw("other")), "kept");
  wait(cache.hset(key, "field with spaces", value));
  wait(cache.set_add_many("assos:all", {"a b", "", "c\nd"}, 60));
  auto members = run(cache.set_members("assos:all"));
  // A Redis set returns its members in no fixed order, so they are sorted before comparing.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"", "a b", "c\nd"}));
  // The three keys are other, the long key and assos:all. The hset went to a key that already held
  // text, so it added none.
  EXPECT_EQ(raw(cache, {"DBSIZE"}).integer, 3);
}

TEST_F(LiveRedisTest, TheCounterScriptIsCalledByItsDigestAndLoadedWhenTheServerForgotIt) {
  EXPECT_EQ(velk::cache::kCounterScript.size(), 108u);
  // SCRIPT LOAD answers with the SHA-1 of the text it received, which ties the digest constant to
  // the script constant: changing one without the other fails here.
  EXPECT_EQ(raw(cache, {"SCRIPT", "LOAD", std::string(velk::cache::kCounterScript)}).text,
            velk::cache::kCounterScriptSha1);
  // Empties the server's script cache, so the next call cannot succeed by digest alone. It must
  // still return 1, and SCRIPT EXISTS then shows that the script was loaded again.
  raw(cache, {"SCRIPT", "FLUSH"});
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 1u);
  EXPECT_EQ(raw(cache, {"SCRIPT", "EXISTS", std::string(velk::cache::kCounterScriptSha1)}).items.at(0).integer, 1);
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:1", 60)), 2u);
  const auto ttl = raw(cache, {"TTL", "rl:login:1"}).integer;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  // A stored text that is not a counter counts nothing.
  wait(cache.set_local("rl:login:2", "x", 60));
  // Redis refuses to increment the text x, and that error becomes 0. The in-memory store differs
  // here: it counts such text as 0 and returns 1.
  EXPECT_EQ(run(cache.incr_with_ttl("rl:login:2", 60)), 0u);
  EXPECT_EQ(run(cache.incr_by("rl:login:2", 1)), 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LiveRedisTest, TheDrainHandsEachItemToOneCallerAndLeavesNoList) {
  raw(cache, {"RPUSH", "signal:outbox", "a", "b", "c"});
  EXPECT_EQ(run(cache.list_drain("signal:outbox")), (std::vector<std::string>{"a", "b", "c"}));
  // Redis keeps no empty list, so after the first drain the key itself is gone.
  EXPECT_TRUE(run(cache.list_drain("signal:outbox")).empty());
  EXPECT_FALSE(run(cache.exists("signal:outbox")));
}

TEST_F(LiveRedisTest, KeysOfAnotherTypeGiveNeutralResultsWithoutALog) {
  wait(cache.hset("rooms:map", "f", "v"));
  wait(cache.set_local("text", "t", 60));
  // Each call below meets a key of the wrong type. Redis answers with an error, and the cache
  // turns it into the same result as for an absent key.
  EXPECT_EQ(run(cache.get<std::string>("rooms:map")), std::nullopt);
  EXPECT_EQ(run(cache.incr_by("rooms:map", 1)), 0);
  EXPECT_EQ(run(cache.hlen("text")), 0u);
  EXPECT_TRUE(run(cache.set_members("text")).empty());
  EXPECT_FALSE(run(cache.set_is_member("text", "t")));
  EXPECT_TRUE(run(cache.sorted_members("text")).empty());
  EXPECT_TRUE(run(cache.hgetall("text")).empty());
  // Redis refuses to count a field holding text, and the hash's lifetime is
  // renewed all the same.
  wait(cache.hset("campusvotes:1", "sud", "many"));
  wait(cache.hincrby("campusvotes:1", "sud", 1, 34560000));
  EXPECT_EQ(run(cache.hgetall("campusvotes:1")), (std::vector<std::pair<std::string, std::string>>{{"sud", "many"}}));
  // The lifetime asked for is 400 days, 34,560,000 s; the bound leaves 1000 s of slack for the
  // time between the two commands.
  EXPECT_GT(raw(cache, {"TTL", "campusvotes:1"}).integer, 34559000);
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LiveRedisTest, TheRawConnectionSendsWhatTheCacheDoesNotOffer) {
  wait(cache.add_to_sorted("fiches:ue:1", "a", 1));
  wait(cache.add_to_sorted("fiches:ue:1", "b", 2));
  EXPECT_EQ(raw(cache, {"ZREM", "fiches:ue:1", "b"}).integer, 1);
  EXPECT_EQ(run(cache.sorted_members("fiches:ue:1")), (std::vector<std::string>{"a"}));
  auto conn = cache.raw_conn();
  // An error reply from the server comes back as a failed result carrying the server's text, not
  // as a Reply to inspect.
  auto refused = run((*conn)->command({"NOSUCHCOMMAND"}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown command"), std::string::npos);
}

TEST_F(LiveRedisTest, ConcurrentCallersShareTheConnectionAndOneTakesTheLock) {
  // Plain integers are enough here, since a single thread runs the loop and so all the coroutines.
  int taken = 0;
  int done = 0;
  std::vector<Cache> copies(20, cache.clone());
  for (auto& copy : copies) {
    // The lambda captures nothing and takes everything as parameters, which the coroutine frame
    // keeps. Captures would live in the lambda object, which is destroyed at the end of this
    // statement, before the coroutine runs.
    auto task = [](Cache c, int& taken, int& done) -> asio::awaitable<void> {
      auto lock = c.try_lock("lock:record_codes:1", 30);
      // An awaitable is used up by awaiting it, so one held in a variable has to be moved.
      if (co_await std::move(lock)) ++taken;
      auto count = c.incr_by("n", 1);
      co_await std::move(count);
      ++done;
    }(copy, taken, done);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  // A loop that ran out of work stays stopped, and run() would return at once without this.
  io.restart();
  io.run();
  EXPECT_EQ(done, 20);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(run(cache.get_raw("n")), "20");
}

// Many callers at once share writes: each must still get its own replies,
// in the order the commands were sent.
TEST_F(LiveRedisTest, ConcurrentCommandsKeepTheirOrderAndEachGetsItsOwnReply) {
  auto conn = cache.raw_conn();
  ASSERT_TRUE(conn);
  constexpr int kCallers = 300;
  // Sized up front and never resized, so the references handed to the coroutines stay valid; -1
  // marks a caller that got no reply.
  std::vector<std::int64_t> lengths(kCallers, -1);
  std::vector<std::string> echoed(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    auto task = [](velk::cache::redis::Connection* c, int i, std::int64_t& length,
                   std::string& echo) -> asio::awaitable<void> {
      // RPUSH returns the list's length after the push, so it tells each caller its place: caller
      // 0 must read 1 and caller 299 must read 300.
      auto push = c->command({"RPUSH", "order", std::to_string(i)});
      auto pushed = co_await std::move(push);
      if (pushed) length = pushed->integer;
      auto both = c->pipeline({{"SET", "own:" + std::to_string(i), "v" + std::to_string(i)},
                               {"GET", "own:" + std::to_string(i)}});
      auto replies = co_await std::move(both);
      // Replies stand in the order of the commands, so the second is the GET's.
      if (replies && replies->size() == 2) echo = (*replies)[1].text;
    }(conn->get(), i, lengths[i], echoed[i]);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.restart();
  io.run();
  const Reply list = raw(cache, {"LRANGE", "order", "0", "-1"});
  ASSERT_EQ(list.items.size(), static_cast<std::size_t>(kCallers));
  for (int i = 0; i < kCallers; ++i) {
    // The coroutines start in the order they were spawned, so the list must hold the numbers in
    // order.
    EXPECT_EQ(list.items[i].text, std::to_string(i));
    EXPECT_EQ(lengths[i], i + 1);  // sent in order, and the reply is this caller's
    EXPECT_EQ(echoed[i], "v" + std::to_string(i));
  }
}

// One loop run by four threads, as the server runs it: callers on every
// thread share the connection, and each still gets its own replies.
TEST_F(LiveRedisTest, CallersOnFourThreadsOfOneLoopEachGetTheirOwnReplies) {
  constexpr int kCallers = 400;
  std::vector<std::string> echoed(kCallers);
  // Callers on all four threads raise this, so it is atomic. Each element of echoed is written by
  // one coroutine and read only after the joins.
  std::atomic<int> counted{0};
  for (int i = 0; i < kCallers; ++i) {
    auto task = [](Cache c, int i, std::string& echo, std::atomic<int>& counted) -> asio::awaitable<void> {
      auto conn = c.raw_conn();
      auto both = (*conn)->pipeline({{"SET", "own:" + std::to_string(i), "v" + std::to_string(i)},
                                     {"GET", "own:" + std::to_string(i)}});
      auto replies = co_await std::move(both);
      if (replies && replies->size() == 2) echo = (*replies)[1].text;
      auto counting = c.incr_by("count", 1);
      // A failed increment gives 0, so only a real count is added.
      if (co_await std::move(counting) > 0) ++counted;
    }(cache, i, echoed[i], counted);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.restart();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io.run(); });
  // The threads return once the loop has no work left; joining them makes the results readable
  // here and leaves the loop free for the final read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(echoed[i], "v" + std::to_string(i));
  EXPECT_EQ(counted.load(), kCallers);
  EXPECT_EQ(run(cache.get_raw("count")), std::to_string(kCallers));
}

// The connection stays on the loop of its first caller: a caller on another
// loop is answered on that loop's own thread, not on the one that read.
TEST_F(LiveRedisTest, ACallerOnAnotherLoopIsAnsweredOnItsOwnThread) {
  // This first command fixes the connection to io, which makes the loop created next the foreign
  // one.
  raw(cache, {"SET", "k", "v"});
  asio::io_context other;
  std::optional<std::string> got;
  std::thread::id answered_on;
  auto task = [](Cache c, std::optional<std::string>& got, std::thread::id& on) -> asio::awaitable<void> {
    auto read = c.get_raw("k");
    got = co_await std::move(read);
    // Read after the await, so it records the thread on which the coroutine resumed.
    on = std::this_thread::get_id();
  }(cache, got, answered_on);
  asio::co_spawn(other, std::move(task), asio::detached);
  // The connection's loop runs here until the other loop has its answer.
  auto busy = asio::make_work_guard(io);
  std::thread::id other_thread;
  std::thread caller([&] {
    other_thread = std::this_thread::get_id();
    other.run();
    // Runs once the other loop has finished, and lets io.run() below return.
    busy.reset();
  });
  io.restart();
  io.run();
  caller.join();
  EXPECT_EQ(got, "v");
  // The other thread wrote its id before the join, so it can be compared here.
  EXPECT_EQ(answered_on, other_thread);
}

// A transaction's commands reach the server between its MULTI and EXEC
// with nobody else's in between, however many callers write at once.
TEST_F(LiveRedisTest, TransactionsStayWholeAmongConcurrentCommands) {
  auto conn = cache.raw_conn();
  ASSERT_TRUE(conn);
  constexpr int kCallers = 100;
  int whole = 0;
  for (int i = 0; i < kCallers; ++i) {
    auto task = [](velk::cache::redis::Connection* c, int i, int& whole) -> asio::awaitable<void> {
      const std::string n = std::to_string(i);
      auto lone = c->command({"RPUSH", "log", "lone" + n});
      // The lone push gives the server ordinary commands from other callers that could fall
      // between the pushes of a transaction.
      co_await std::move(lone);
      auto batch = c->transaction({{"RPUSH", "log", "open" + n}, {"RPUSH", "log", "close" + n}});
      auto replies = co_await std::move(batch);
      // The two replies are the list's lengths after each push. Consecutive lengths, such as 8 and
      // 9, mean that nothing was pushed in between.
      if (replies && replies->size() == 2 && (*replies)[1].integer == (*replies)[0].integer + 1) ++whole;
    }(conn->get(), i, whole);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.restart();
  io.run();
  EXPECT_EQ(whole, kCallers);
  const Reply log = raw(cache, {"LRANGE", "log", "0", "-1"});
  // Each caller pushes three items, one alone and two in its transaction, so 100 callers leave
  // 300.
  ASSERT_EQ(log.items.size(), static_cast<std::size_t>(3 * kCallers));
  for (std::size_t k = 0; k < log.items.size(); ++k) {
    const std::string& item = log.items[k].text;
    if (!item.starts_with("open")) continue;
    ASSERT_LT(k + 1, log.items.size());
    // Dropping the four letters of open leaves the caller's number, so open7 must be followed
    // directly by close7.
    EXPECT_EQ(log.items[k + 1].text, "close" + item.substr(4)) << k;
  }
}

// A GET's text is read where its reply was put, in buffers the connection
// uses again: a reply still held keeps its text, and each later reply,
// whatever came before it in the same buffers, is its own.
TEST_F(LiveRedisTest, RepliesReadInPlaceStayTheirsWhileTheConnectionGoesOn) {
  auto conn = cache.raw_conn();
  ASSERT_TRUE(conn);
  // Larger than a kept buffer may stay, and smaller than its room.
  const std::string big(100'000, 'b');
  raw(cache, {"SET", "big", big});
  raw(cache, {"SET", "small", "s"});
  raw(cache, {"RPUSH", "list", "x"});
  struct Case {
    std::string key;
    std::optional<std::string> text;
  };
  // Long and short texts alternate with an absent key and one holding a list, whose GET Redis
  // refuses; both of those give no text. A reply that took over bytes from an earlier one would
  // show as a wrong length or content.
  const std::vector<Case> cases = {
      {"big", big}, {"small", "s"}, {"absent", std::nullopt}, {"list", std::nullopt}, {"small", "s"}, {"big", big},
  };
  // Kept through the whole concurrent run and read again at the end, after hundreds of other
  // replies have passed through the connection.
  const auto held_read = run((*conn)->get("small"));
  constexpr int kCallers = 40;
  int right = 0;
  for (int i = 0; i < kCallers; ++i) {
    auto task = [](velk::cache::redis::Connection* c, const std::vector<Case>& cases, int start,
                   int& right) -> asio::awaitable<void> {
      // Each caller makes 18 reads, three rounds of the six cases, starting at a different case so
      // that neighbouring commands expect different answers.
      for (std::size_t k = 0; k < 3 * cases.size(); ++k) {
        const Case& want = cases[(start + k) % cases.size()];
        auto read = c->get(want.key);
        const velk::cache::redis::TextReply reply = co_await std::move(read);
        const auto text = reply.text();
        // One wrong answer ends this caller before it is counted, so the total falls below 40.
        if (text.has_value() != want.text.has_value() || (text && *text != *want.text)) co_return;
      }
      ++right;
    }(conn->get(), cases, i, right);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.restart();
  io.run();
  EXPECT_EQ(right, kCallers);
  EXPECT_EQ(held_read.text(), "s");
  EXPECT_EQ(run(cache.get_raw("big")), big);
}

TEST_F(LiveRedisTest, AConnectionTheServerClosedIsMadeAgain) {
  wait(cache.set_local("k", "v", 60));
  Cache other = Cache::on_redis(server.url());
  // By default CLIENT KILL spares the connection that sends it, which is why a second cache does
  // the killing. The count includes the first cache's connection.
  EXPECT_GE(raw(other, {"CLIENT", "KILL", "TYPE", "normal"}).integer, 1);
  // The first call after the cut already succeeds, so the caller never sees the lost connection.
  EXPECT_EQ(run(cache.get_raw("k")), "v");
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(RedisTest, WithTheServerStoppedEveryOperationIsNeutralAndOnlyTheRewritesLog) {
  std::string url;
  {
    // The server lives only inside this block. Its address stays well formed, but nothing listens
    // there any more and connecting is refused.
    velk::fakes::RedisServer gone;
    url = gone.url();
  }
  velk::fakes::FakeServer fake;
  velk::fakes::SharedCacheFake service{fake};
  auto options = velk::cache::remote::client_options(fake.client_options());
  Cache cache = Cache::on_redis_with_remote(
      url, velk::cache::remote::RemoteCache(io, service.base_url(), service.token(), options));

  // The bound covers all the calls together, so a refused connection must fail quickly each time
  // rather than wait.
  const auto start = std::chrono::steady_clock::now();
  wait(cache.set("events:1:7", std::vector<std::string>{"a"}, 60));
  wait(cache.set_existing("session:1", std::string("s")));
  wait(cache.set_existing_with_ttl("session:2", std::string("s"), 60));
  wait(cache.set_local("k", "v", 60));
  EXPECT_EQ(run(cache.get_raw("k")), std::nullopt);
  EXPECT_EQ(run(cache.get<std::string>("session:1")), std::nullopt);
  wait(cache.del("k"));
  EXPECT_FALSE(run(cache.exists("k")));
  wait(cache.touch("k", 60));
  EXPECT_FALSE(run(cache.try_lock("lock:1", 60)));
  EXPECT_EQ(run(cache.incr_with_ttl("rl:1", 60)), 0u);
  EXPECT_EQ(run(cache.incr_by("rl:2", 5)), 0);
  wait(cache.set_add("s", "m"));
  wait(cache.set_add_many("s", {"m", "n"}, 60));
  wait(cache.set_remove("s", "m"));
  EXPECT_TRUE(run(cache.set_members("s")).empty());
  EXPECT_FALSE(run(cache.set_is_member("s", "m")));
  wait(cache.add_to_sorted("z", "m", 1));
  EXPECT_TRUE(run(cache.sorted_members("z")).empty());
  wait(cache.hset("h", "f", "v"));
  wait(cache.hset_with_ttl("h", "f", "v", 60));
  wait(cache.hincrby("h", "f", 1, 60));
  wait(cache.hdel("h", "f"));
  EXPECT_EQ(run(cache.hlen("h")), 0u);
  EXPECT_TRUE(run(cache.hgetall("h")).empty());
  EXPECT_TRUE(run(cache.list_drain("signal:outbox")).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The shared value still reached the remote shared cache.
  EXPECT_EQ(service.value("events:1:7"), R"(["a"])");
  // Only the two set_existing calls log. The plain set and the other writes fail without a line,
  // and so do the reads.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"ERROR cache write to session:1 failed: Connection refused",
                                                       "ERROR cache write to session:2 failed: Connection refused"}));
}

// A server that takes connections and never answers.
struct SilentServer {
  // Nothing calls accept: the kernel completes the handshake for connections in the listen queue,
  // so a client connects and then waits for replies that never come.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
    // The address was bound with port 0, which lets the kernel choose a free port; getsockname
    // reads back the one it chose, in network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST_F(RedisTest, AStuckServerHoldsCallersNoLongerThanTheCommandTimeOut) {
  SilentServer silent;
  velk::cache::redis::Options options;
  // Connecting succeeds here, so it is the command time-out that ends the wait.
  options.command_timeout = 200ms;
  options.connect_timeout = 200ms;
  Cache cache = Cache::on_redis("redis://127.0.0.1:" + std::to_string(silent.port), options);
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (int i = 0; i < 5; ++i) {
    auto task = [](Cache c, int& done) -> asio::awaitable<void> {
      auto read = c.exists("k");
      // An unanswered exists gives false, so this counts the callers that were released with the
      // neutral result.
      if (!co_await std::move(read)) ++done;
    }(cache, done);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  io.restart();
  io.run();
  EXPECT_EQ(done, 5);
  // The first caller waits out the time-out; the others are not each given
  // a fresh one behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  wait(cache.set_existing("session:1", std::string("s")));
  // A single line also shows that the five timed-out reads logged nothing. It must hold before the
  // line is indexed below.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].starts_with("ERROR cache write to session:1 failed: "));
}

}  // namespace
