/*
 * Drives the on-disk copy of a session through real files in a temporary directory. Each test
 * builds a Persistence over the fixture's directory and key provider, calls it, then judges the
 * outcome by the file names left, by unsealing a file with the same key, or by the captured log.
 * The threaded tests join before looking, so they assert what must hold for any interleaving.
 */
#include "src/session/persistence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "src/support/log.hpp"
#include "tests/fakes/key_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velk::session::Persistence;
using velk::session::UserSession;
using velk::fakes::FakeKeyProvider;

UserSession session_of(std::string user) {
  UserSession s;
  s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  s.user_id = std::move(user);
  s.created_at = 1'700'000'000;
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SessionFiles : public ::testing::Test {
 protected:

  // Sorted because directory order is unspecified; the error code turns a missing directory into
  // an empty list instead of an exception.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  velk::testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  const fs::path dir_ = temp_.path();
  std::shared_ptr<FakeKeyProvider> key_ = std::make_shared<FakeKeyProvider>();
};

TEST_F(SessionFiles, SavingKeepsOnlyTheLastSessionWithFreshBytes) {
  Persistence p(dir_, key_);
  p.save("aaaa-1", session_of("1"));
  p.save("bbbb-2", session_of("2"));
  EXPECT_EQ(names(), (std::vector<std::string>{"session-bbbb-2.sealed"}));
  const std::string first = read_all(dir_ / "session-bbbb-2.sealed");
  // Same id, same content: the file is replaced, yet its bytes must differ, so sealing cannot
  // depend on session and key alone.
  p.save("bbbb-2", session_of("2"));
  EXPECT_EQ(names(), (std::vector<std::string>{"session-bbbb-2.sealed"}));
  EXPECT_NE(read_all(dir_ / "session-bbbb-2.sealed"), first);
  auto listed = p.sealed_files();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "bbbb-2");
  EXPECT_EQ(velk::session::local_session::unseal_session(listed[0].second, *key_)->user_id, "2");
}

TEST_F(SessionFiles, IdsOutsideTheRuleAreNeverTouched) {
  Persistence p(dir_, key_);
  p.save("keep", session_of("k"));
  // In order: empty, one over the 64-character limit, underscore, slash, parent path, non-ASCII
  // bytes, space. A save under a valid id deletes the other session files, so the surviving "keep"
  // file shows that a refused id deletes nothing either.
  const std::string bad_ids[] = {"", std::string(65, 'a'), "a_b", "a/b", "../x", "caf\xC3\xA9", "a b"};
  for (const auto& id : bad_ids) {
    p.save(id, session_of("bad"));
    p.forget(id);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"session-keep.sealed"}));

  p.save(std::string(64, 'Z'), session_of("long"));
  EXPECT_EQ(names(), (std::vector<std::string>{"session-" + std::string(64, 'Z') + ".sealed"}));
}

TEST_F(SessionFiles, ListingIgnoresForeignNamesAndSavesSpareThem) {
  fs::create_directories(dir_);
  const std::vector<std::string> foreign = {"session-.sealed", "session-a_b.sealed", "other.sealed",
                                            "session-x.tmp", "session-y.sealed.bak", "session-\xFF.sealed"};
  for (const auto& n : foreign) touch(n);
  // The one name here with a valid id: it is listed, and the later save deletes it, hence its
  // absence from the expected names.
  touch("session-Old-1.sealed");
  Persistence p(dir_, key_);
  auto listed = p.sealed_files();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "Old-1");

  p.save("new", session_of("n"));
  auto expected = foreign;
  expected.push_back("session-new.sealed");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(SessionFiles, MissingDirectoryListsNothingAndForgetOfNothingIsQuiet) {
  Persistence p(dir_ / "not-yet", key_);
  EXPECT_TRUE(p.sealed_files().empty());
  velk::support::log::Capture capture;
  p.forget("nobody");
  EXPECT_TRUE(capture.events().empty());
  p.save("abc", session_of("1"));
  EXPECT_TRUE(fs::exists(dir_ / "not-yet" / "session-abc.sealed"));
}

TEST_F(SessionFiles, WithoutAKeyOthersAreStillDeletedAndTheFailureLogged) {
  Persistence p(dir_, key_);
  p.save("old", session_of("1"));
  // From here sealing fails, so "new" gets no file, but its save must still delete "old": the
  // directory ends empty.
  key_->remove();
  velk::support::log::Capture capture;
  p.save("new", session_of("2"));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARN session non persistée: clé de scellement absente"}));
}

TEST_F(SessionFiles, ForgottenSessionIsNotRewrittenUntilSetAgain) {
  Persistence p(dir_, key_);
  p.save("sid", session_of("1"));
  p.forget("sid");
  EXPECT_TRUE(names().empty());
  p.save_existing("sid", session_of("1"));
  EXPECT_TRUE(names().empty());
  // A new sign-in under the same id clears the mark.
  p.save("sid", session_of("1"));
  // User 2 replaces user 1, which proves that this rewrite reached the disk.
  p.save_existing("sid", session_of("2"));
  EXPECT_EQ(velk::session::local_session::unseal_session(dir_ / "session-sid.sealed", *key_)->user_id, "2");
}

TEST_F(SessionFiles, RewritesRacingAForgetLeaveNoFile) {
  Persistence p(dir_, key_);
  p.save("sid", session_of("1"));
  std::vector<std::thread> pings;
  // A hundred rewrites compete with one forget. A rewrite that lands before it is deleted by it,
  // one that lands after must write nothing.
  for (int t = 0; t < 4; ++t)
    pings.emplace_back([&] {
      for (int i = 0; i < 25; ++i) p.save_existing("sid", session_of("1"));
    });
  std::thread logout([&] { p.forget("sid"); });
  for (auto& t : pings) t.join();
  logout.join();
  EXPECT_TRUE(names().empty());
}

TEST_F(SessionFiles, OverlappingSavesOfOneIdLeaveOneWholeFile) {
  Persistence p(dir_, key_);
  std::vector<std::thread> savers;
  // t is captured by value because the loop changes it while the threads run.
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) p.save("sid", session_of(std::to_string(t)));
    });
  for (auto& t : savers) t.join();
  EXPECT_EQ(names(), (std::vector<std::string>{"session-sid.sealed"}));
  // Which saver wrote last is open, so the check is that the file unseals, not whose user id it
  // holds.
  EXPECT_TRUE(velk::session::local_session::unseal_session(dir_ / "session-sid.sealed", *key_).has_value());
}

}  // namespace
