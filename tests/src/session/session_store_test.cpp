#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "src/support/blocking.hpp"
#include "src/session/persistence.hpp"
#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "src/support/log.hpp"
#include "tests/fakes/key_provider.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::session::Lifetime;
using velk::session::SessionStore;
using velk::session::UserSession;
using velk::cache::mem::ManualClock;
using velk::cache::mem::strings::StringStore;
using velk::fakes::FakeKeyProvider;
using velk::fakes::run;

constexpr std::uint64_t kNow = 1'700'000'000;

UserSession record(std::uint64_t created_at, std::string user = "42") {
  UserSession s;
  s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  s.asp_token = "asp";
  s.user_id = std::move(user);
  s.group_id = "7";
  s.moodle_token = "mt";
  s.created_at = created_at;
  return s;
}

class Store : public ::testing::Test {
 protected:
  // The sealed copy is written on the blocking-work pool: its tasks let go
  // of the loop before the loop goes.
  ~Store() override { velk::support::blocking::drain(); }

  SessionStore plain_store() { return SessionStore(cache_, Lifetime{}, [this] { return now_.load(); }); }
  // A fresh, empty cache for the next case of a table.
  void new_cache() { cache_ = velk::cache::Cache::in_memory(clock_); }
  StringStore& strings() { return std::get<velk::cache::Memory>(cache_.backend()).store->strings; }
  SessionStore persistent_store() { return plain_store().with_persistence(dir_, key_); }

  std::optional<UserSession> get(const SessionStore& s, const std::string& id) { return run(io_, s.get(id)); }
  bool sealed(const std::string& id) const { return fs::exists(dir_ / ("session-" + id + ".sealed")); }
  std::optional<UserSession> opened(const std::string& id) const {
    return velk::session::local_session::unseal_session(dir_ / ("session-" + id + ".sealed"), *key_);
  }
  std::size_t files() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  asio::io_context io_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  velk::cache::Cache cache_ = velk::cache::Cache::in_memory(clock_);
  std::atomic<std::uint64_t> now_{kNow};
  velk::testing::TempDir temp_;
  const fs::path dir_ = temp_.path();
  std::shared_ptr<FakeKeyProvider> key_ = std::make_shared<FakeKeyProvider>();
};

TEST_F(Store, SetKeepsTheRecordForWhatIsLeftOfItsLifetime) {
  struct Case {
    std::uint64_t created_at;
    std::chrono::seconds alive, gone;
  };
  const Case cases[] = {
      {0, 86'399s, 86'401s},
      {kNow + 3600, 86'399s, 86'401s},
      {kNow - 604'000, 799s, 801s},
      // At the maximum age it is still stored, for one second.
      {kNow - 604'800, 0s, 2s},
  };
  for (const auto& c : cases) {
    new_cache();
    const auto fresh = plain_store();
    run(io_, fresh.set("sid", record(c.created_at)));
    ASSERT_EQ(get(fresh, "sid"), record(c.created_at)) << c.created_at;
    clock_->advance(c.alive);
    EXPECT_TRUE(get(fresh, "sid").has_value()) << c.created_at;
    clock_->advance(c.gone - c.alive);
    EXPECT_FALSE(get(fresh, "sid").has_value()) << c.created_at;
  }
}

TEST_F(Store, GetReadsTheExactKeyAndLogsAnUnreadableRecord) {
  const auto store = plain_store();
  strings().set("session: sid", velk_core::json::to_string(record(kNow)), std::nullopt);
  EXPECT_FALSE(get(store, "sid").has_value());
  EXPECT_TRUE(get(store, " sid").has_value());

  std::string without_moodle = velk_core::json::to_string(record(kNow));
  without_moodle.replace(without_moodle.find(R"(,"moodle_token":"mt")"), 20, "");
  strings().set("session:broken", without_moodle, std::nullopt);
  velk::support::log::Capture capture;
  EXPECT_FALSE(get(store, "broken").has_value());
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(capture.lines()[0], "WARN cache: stored value could not be read back");
  EXPECT_EQ(events[0].fields, (velk::support::log::Fields{{"key", "session:broken"}, {"error", "missing field `moodle_token`"}}));
  EXPECT_TRUE(strings().exists("session:broken"));
}

// Reads of an unchanged record share what was decoded from its text: each
// reader must still get a record of its own, and a text written anew, by
// this store or by another writer of the same cache, must be what is read.
TEST_F(Store, EachReadIsTheReadersOwnRecordOfTheStoredText) {
  const auto store = plain_store();
  run(io_, store.set("sid", record(kNow)));
  auto first = get(store, "sid");
  ASSERT_EQ(first, record(kNow));
  first->asp_token = "changed by the first reader";
  first->auth.make_mut().cookies["c"] = "2";
  auto second = get(store, "sid");
  EXPECT_EQ(second, record(kNow));
  EXPECT_EQ(second->auth.cookies().at("c"), "1");
  EXPECT_FALSE(second->auth.shares_record_with(first->auth));

  auto other = record(kNow);
  other.csrf_token = "written by another process";
  strings().set("session:sid", velk_core::json::to_string(other), std::nullopt);
  EXPECT_EQ(get(store, "sid"), other);
  auto renewed = record(kNow);
  renewed.asp_token = "renewed";
  run(io_, store.update("sid", renewed));
  EXPECT_EQ(get(store, "sid"), renewed);
  strings().set("session:sid", "{", std::nullopt);
  EXPECT_FALSE(get(store, "sid").has_value());
  run(io_, store.set("sid", record(kNow)));
  run(io_, store.del("sid"));
  EXPECT_FALSE(get(store, "sid").has_value());
}

TEST_F(Store, UpdateRewritesALiveSessionWithoutMovingItsExpiry) {
  const auto store = persistent_store();
  run(io_, store.set("sid", record(kNow - 604'000)));  // 800 s left
  clock_->advance(500s);
  auto changed = record(kNow - 604'000);
  changed.asp_token = "renewed";
  run(io_, store.update("sid", changed));
  EXPECT_EQ(get(store, "sid")->asp_token, "renewed");
  EXPECT_EQ(opened("sid")->asp_token, "renewed");
  clock_->advance(301s);
  EXPECT_FALSE(get(store, "sid").has_value());

  // Once gone, an update brings nothing back, neither entry nor file.
  run(io_, store.del("sid"));
  run(io_, store.update("sid", changed));
  EXPECT_FALSE(get(store, "sid").has_value());
  EXPECT_FALSE(sealed("sid"));
}

TEST_F(Store, UpdateDropsKeysTheRecordDoesNotKnow) {
  const auto store = plain_store();
  std::string text = velk_core::json::to_string(record(kNow));
  text.insert(text.size() - 1, R"(,"legacy":[1,2])");
  strings().set("session:sid", text, std::nullopt);
  auto read = get(store, "sid");
  ASSERT_TRUE(read.has_value());
  run(io_, store.update("sid", *read));
  EXPECT_EQ(strings().get("session:sid"), velk_core::json::to_string(record(kNow)));
}

TEST_F(Store, SlideRenewsUpToTheMaximumAge) {
  struct Case {
    std::uint64_t created_at;
    std::optional<std::uint64_t> ttl;
    std::uint64_t stored_created_at;
  };
  const Case cases[] = {
      {0, 86'400, kNow},
      {kNow + 3600, 86'400, kNow},
      {kNow - 100, 86'400, kNow - 100},
      {kNow - 604'000, 800, kNow - 604'000},
      {kNow - 604'800, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    new_cache();
    const auto store = plain_store();
    run(io_, store.set("sid", record(c.created_at)));
    const auto before = strings().get("session:sid");
    EXPECT_EQ(run(io_, store.slide("sid", record(c.created_at))), c.ttl) << c.created_at;
    if (!c.ttl) {
      EXPECT_EQ(strings().get("session:sid"), before);
      continue;
    }
    EXPECT_EQ(get(store, "sid")->created_at, c.stored_created_at);
    clock_->advance(std::chrono::seconds(*c.ttl - 1));
    EXPECT_TRUE(strings().exists("session:sid"));
    clock_->advance(2s);
    EXPECT_FALSE(strings().exists("session:sid"));
  }
}

TEST_F(Store, SlideOfAVanishedSessionAnswersButWritesNothing) {
  const auto store = persistent_store();
  run(io_, store.set("sid", record(kNow)));
  clock_->advance(86'401s);
  now_ += 86'401;
  EXPECT_EQ(run(io_, store.slide("sid", record(kNow))), 86'400u);
  EXPECT_FALSE(strings().exists("session:sid"));
  // The file of the set is still the first one: the slide sealed nothing.
  EXPECT_EQ(opened("sid")->created_at, kNow);
}

TEST_F(Store, DelRemovesEntryAndSealedFileEvenWithoutEntry) {
  const auto store = persistent_store();
  run(io_, store.set("sid", record(kNow)));
  ASSERT_TRUE(sealed("sid"));
  run(io_, store.del("sid"));
  EXPECT_FALSE(get(store, "sid").has_value());
  EXPECT_FALSE(sealed("sid"));

  velk::session::Persistence(dir_, key_).save("orphan", record(kNow));
  run(io_, store.del("orphan"));
  EXPECT_FALSE(sealed("orphan"));
}

TEST_F(Store, CopiesShareCacheAndSealedCopy) {
  const auto store = persistent_store();
  const SessionStore copy = store;
  run(io_, copy.set("sid", record(kNow)));
  EXPECT_TRUE(get(store, "sid").has_value());
  EXPECT_EQ(store.persistence(), copy.persistence());
  run(io_, store.set("other", record(kNow, "43")));
  EXPECT_FALSE(sealed("sid"));
  EXPECT_TRUE(sealed("other"));
}

TEST_F(Store, PingsRacingALogoutLeaveNoFile) {
  const auto store = persistent_store();
  run(io_, store.set("sid", record(kNow)));
  std::atomic<int> pings{0};
  std::vector<std::thread> pingers;
  for (int t = 0; t < 3; ++t)
    pingers.emplace_back([&] {
      boost::asio::io_context io;
      for (int i = 0; i < 40; ++i) {
        auto renewed = run(io, store.slide("sid", record(kNow)));
        if (renewed) ++pings;
      }
    });
  std::thread logout([&] {
    while (pings.load() < 20) std::this_thread::yield();
    boost::asio::io_context io;
    run(io, store.del("sid"));
  });
  for (auto& t : pingers) t.join();
  logout.join();
  EXPECT_FALSE(strings().exists("session:sid"));
  EXPECT_FALSE(sealed("sid"));

  // A new sign-in under the same id is sealed again, and its pings too.
  run(io_, store.set("sid", record(kNow)));
  fs::remove(dir_ / "session-sid.sealed");
  run(io_, store.slide("sid", record(kNow)));
  EXPECT_TRUE(sealed("sid"));
}

// --- restore at launch ---------------------------------------------------

class Restore : public Store {
 protected:
  // Seals a session file as an earlier launch left it.
  void leave(const std::string& id, const UserSession& s) {
    ASSERT_TRUE(velk::session::local_session::seal_session(dir_ / ("session-" + id + ".sealed"), s, *key_).ok());
  }
};

TEST_F(Restore, BringsBackTheLiveSessionWrittenLastAndDeletesTheRest) {
  leave("aaa", record(kNow - 100, "1"));
  leave("bbb", record(kNow - 100, "2"));
  // Written a nanosecond apart, in either order on disk.
  const auto at = fs::last_write_time(dir_ / "session-aaa.sealed");
  fs::last_write_time(dir_ / "session-bbb.sealed", at + std::chrono::nanoseconds(1));
  const auto store = persistent_store();

  EXPECT_EQ(run(io_, store.restore()), "bbb");
  auto back = get(store, "bbb");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->created_at, kNow - 100);
  EXPECT_FALSE(get(store, "aaa").has_value());
  EXPECT_EQ(files(), 1u);
  EXPECT_TRUE(sealed("bbb"));
}

// A stop between sealing a session and deleting the file before it leaves
// both: the one written last comes back, whichever was signed in first and
// however close the writes. The restore once chose by the time of sign-in,
// to the second, and by directory order on a tie.
TEST_F(Restore, OfTwoFilesTheOneWrittenLastComesBack) {
  for (const std::uint64_t earlier_sign_in : {kNow - 50, kNow - 5}) {
    SCOPED_TRACE(earlier_sign_in);
    fs::remove_all(dir_);
    velk::session::Persistence writer(dir_, key_);
    writer.save("first-written", record(kNow - 5, "first"));
    const fs::path aside = dir_ / "first-written.copy";
    fs::remove(aside);
    fs::create_hard_link(dir_ / "session-first-written.sealed", aside);
    writer.save("last-written", record(earlier_sign_in, "last"));
    ASSERT_FALSE(sealed("first-written"));
    fs::rename(aside, dir_ / "session-first-written.sealed");  // as the stop left it
    ASSERT_EQ(files(), 2u);

    const auto store = persistent_store();
    EXPECT_EQ(run(io_, store.restore()), "last-written");
    auto back = get(store, "last-written");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->user_id, "last");
    EXPECT_EQ(files(), 1u);
  }
}

// Only what can never be a session is deleted, and each file passed over
// gets one line that says what was done with it: a read that fails for a
// reason other than the file's content (here an I/O error) leaves the file,
// where it was once deleted as damaged; a file larger than any session is
// deleted, where it was once said to be "ignoré".
TEST_F(Restore, AFileThatCannotBeReadIsKeptAndOneTooLargeIsDeletedEachWithOneLine) {
  fs::create_directories(dir_);
  // Reading the process's memory from its first address fails with EIO.
  fs::create_symlink("/proc/self/mem", dir_ / "session-unreadable.sealed");
  std::ofstream(dir_ / "session-huge.sealed") << "x";
  fs::resize_file(dir_ / "session-huge.sealed", 300ull * 1024 * 1024);  // sparse
  velk::support::log::Capture capture;
  const auto store = persistent_store();
  EXPECT_EQ(run(io_, store.restore()), std::nullopt);
  EXPECT_EQ(fs::symlink_status(dir_ / "session-unreadable.sealed").type(), fs::file_type::symlink);
  EXPECT_FALSE(sealed("huge"));
  auto lines = capture.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN fichier de session gardé: illisible",
                                             "WARN fichier de session supprimé: trop grand"}));
}

// A stop between sealing a new sign-in and deleting the previous file leaves
// both: whatever their order on disk, the newer sign-in comes back.
TEST_F(Restore, OfTwoLiveSessionsTheNewerSignInComesBack) {
  for (const bool newer_first : {false, true}) {
    SCOPED_TRACE(newer_first ? "newer listed first" : "newer listed last");
    fs::remove_all(dir_);
    const auto store = persistent_store();
    leave("aaa", record(kNow - 100, "1"));
    leave("bbb", record(kNow - 100, "2"));
    const auto order = store.persistence()->sealed_files();
    ASSERT_EQ(order.size(), 2u);
    const std::string newer = newer_first ? order[0].first : order[1].first;
    leave(newer, record(kNow - 10, "3"));

    EXPECT_EQ(run(io_, store.restore()), newer);
    auto back = get(store, newer);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->user_id, "3");
    EXPECT_EQ(files(), 1u);
    EXPECT_TRUE(sealed(newer));
  }
}

// What can be no live session is deleted: expired, too short to be sealed,
// too large. What no key at hand opens may have been sealed under a key that
// comes back (a keyring away at this start, a key file put back): it is kept
// until its last write is older than the maximum age, and so is its session.
TEST_F(Restore, DeletesWhatCanBeNoLiveSessionAndKeepsWhatNoKeyAtHandOpens) {
  leave("expired", record(kNow - 604'800));
  fs::create_directories(dir_);
  std::ofstream(dir_ / "session-short.sealed") << "shorter than nonce and tag";
  std::ofstream(dir_ / "session-garbage.sealed") << "not sealed at all, long enough to be tried";
  key_->set_fill(99);
  leave("other-key", record(kNow));
  key_->set_fill(7);
  const auto store = persistent_store();
  EXPECT_EQ(run(io_, store.restore()), std::nullopt);
  EXPECT_FALSE(sealed("expired"));
  EXPECT_FALSE(sealed("short"));
  EXPECT_TRUE(sealed("garbage"));
  EXPECT_TRUE(sealed("other-key"));

  // Written last a maximum age ago: whatever they hold has expired.
  const auto long_ago = std::chrono::system_clock::time_point(std::chrono::seconds(kNow - 604'800));
  for (const char* id : {"garbage", "other-key"}) {
    fs::last_write_time(dir_ / ("session-" + std::string(id) + ".sealed"),
                        std::chrono::time_point_cast<fs::file_time_type::duration>(
                            fs::file_time_type::clock::from_sys(long_ago)));
  }
  EXPECT_EQ(run(io_, store.restore()), std::nullopt);
  EXPECT_EQ(files(), 0u);
}

// A key file stands in for the keyring: a file sealed under the keyring's
// key opens with it, and is sealed again under the key in use.
TEST_F(Restore, AFileTheSealingKeyDoesNotOpenIsTriedWithTheOtherKeys) {
  key_->set_fill(40);
  leave("sid", record(kNow));
  key_->set_fill(7);
  key_->add_other(30);
  key_->add_other(40);
  const auto store = persistent_store();
  EXPECT_EQ(run(io_, store.restore()), "sid");
  EXPECT_TRUE(get(store, "sid").has_value());
  ASSERT_TRUE(opened("sid"));  // under the sealing key
  EXPECT_EQ(opened("sid")->user_id, "42");
}

TEST_F(Restore, WithoutAKeyEveryFileIsKept) {
  leave("sid", record(kNow));
  key_->remove();
  const auto store = persistent_store();
  EXPECT_EQ(run(io_, store.restore()), std::nullopt);
  EXPECT_TRUE(sealed("sid"));
  EXPECT_FALSE(strings().exists("session:sid"));
}

// Nothing sealed, nothing to open: the key (the keyring) is not asked for,
// and what an interrupted write left is still cleared.
TEST_F(Restore, WithNothingSealedTheKeyIsNotAskedFor) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "session-sid.tmp") << "half";
  EXPECT_EQ(run(io_, persistent_store().restore()), std::nullopt);
  EXPECT_EQ(key_->calls(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "session-sid.tmp"));
}

TEST_F(Restore, RestoredSessionKeepsOnlyItsRemainingLifetime) {
  leave("sid", record(kNow - (604'800 - 30)));
  const auto store = persistent_store();
  EXPECT_EQ(run(io_, store.restore()), "sid");
  clock_->advance(29s);
  EXPECT_TRUE(strings().exists("session:sid"));
  clock_->advance(2s);
  EXPECT_FALSE(strings().exists("session:sid"));
}

TEST_F(Restore, StartUpLogsOnlyWhenASessionCameBack) {
  {
    velk::support::log::Capture capture;
    auto store = velk::session::open_persistent(plain_store(), dir_ / "empty", key_, io_);
    run(io_, store.restored());
    EXPECT_TRUE(store.persistence() != nullptr);
    EXPECT_TRUE(capture.lines().empty());
  }
  leave("sid", record(kNow));
  velk::support::log::Capture capture;
  auto store = velk::session::open_persistent(plain_store(), dir_, key_, io_);
  run(io_, store.restored());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO session restaurée"}));
  EXPECT_TRUE(get(store, "sid").has_value());
}

// The store comes back while the restore is still held up in the key
// lookup; what is asked of it meanwhile waits for the restore and then
// runs: a read sees the restored session, and a sign-out is not undone by
// the restore landing after it.
TEST_F(Restore, OperationsAskedDuringTheRestoreWaitForIt) {
  enum class Asked { Read, SignOut };
  for (Asked asked : {Asked::Read, Asked::SignOut}) {
    SCOPED_TRACE(asked == Asked::Read ? "read" : "sign-out");
    new_cache();
    fs::remove_all(dir_);
    leave("sid", record(kNow));
    key_->hold();
    const SessionStore store = velk::session::open_persistent(plain_store(), dir_, key_, io_);
    std::optional<std::optional<UserSession>> read;
    bool signed_out = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      if (asked == Asked::Read) {
        read = co_await store.get("sid");
      } else {
        co_await store.del("sid");
        signed_out = true;
      }
    }, asio::detached);
    io_.restart();
    io_.poll();
    key_->wait_for_lookup();
    io_.poll();
    EXPECT_FALSE(read.has_value());
    EXPECT_FALSE(signed_out);
    key_->let_go();
    run(io_, store.restored());
    io_.restart();
    io_.run();
    if (asked == Asked::Read) {
      ASSERT_TRUE(read.has_value());
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->user_id, "42");
    } else {
      EXPECT_TRUE(signed_out);
      EXPECT_FALSE(strings().exists("session:sid"));
      EXPECT_FALSE(sealed("sid"));
    }
  }
}

TEST_F(Restore, NothingWithoutPersistence) {
  leave("sid", record(kNow));
  EXPECT_EQ(run(io_, plain_store().restore()), std::nullopt);
  EXPECT_TRUE(sealed("sid"));
}

// A program killed while it rewrites the session under alternating ids (a
// new sign-in each time) leaves, wherever the kill lands, a sealed file that
// opens to the last session it finished writing or a newer one, and the next
// start brings that session back as the only file.
TEST_F(Restore, KillsDuringAlternatingIdRewritesLeaveASealedSessionEveryTime) {
  constexpr int kKills = 50;
  constexpr int kMaxAcknowledged = 3;
  constexpr int kMaxDelayMicroseconds = 2000;
  constexpr int kChildSaveLimit = 100'000;
  const auto written_at = [&](int i) { return kNow - kChildSaveLimit + static_cast<std::uint64_t>(i); };
  const std::string ids[] = {"A-session", "B-session"};
  std::mt19937 random(58);
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    fs::remove_all(dir_);
    // Write 0, as a previous sign-in left it; the child goes on from write 1.
    velk::session::Persistence writer(dir_, key_);
    writer.save(ids[0], record(written_at(0), "0"));

    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only the writer's own code runs here: no test macros, no return into
      // the test runner.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(acks[0]);
      for (int i = 1; i < kChildSaveLimit; ++i) {
        writer.save(ids[i % 2], record(written_at(i), std::to_string(i)));
        const char done = 'w';
        if (::write(acks[1], &done, 1) != 1) ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(acks[1]);
    const int acknowledged = static_cast<int>(random() % (kMaxAcknowledged + 1));
    int seen = 0;
    for (char done; seen < acknowledged && ::read(acks[0], &done, 1) == 1;) ++seen;
    // Right after the acknowledgement or a little later: the pause only
    // moves where the kill lands, and nothing below depends on it.
    const auto delay = std::chrono::microseconds(random() % (kMaxDelayMicroseconds + 1));
    if (random() % 4 != 0) std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(acks[0]);
    ASSERT_EQ(seen, acknowledged);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto left = writer.sealed_files();
    EXPECT_GE(left.size(), 1u);
    EXPECT_LE(left.size(), 2u);
    int newest = -1;
    std::string newest_id;
    for (const auto& [id, path] : left) {
      auto session = velk::session::local_session::unseal_session(path, *key_);
      ASSERT_TRUE(session.has_value()) << id << " does not open";
      const int written = std::stoi(session->user_id);
      EXPECT_EQ(id, ids[written % 2]);
      if (written > newest) {
        newest = written;
        newest_id = id;
      }
    }
    EXPECT_GE(newest, acknowledged);

    const auto store = persistent_store();
    EXPECT_EQ(run(io_, store.restore()), newest_id);
    auto back = get(store, newest_id);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->user_id, std::to_string(newest));
    EXPECT_EQ(files(), 1u);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
