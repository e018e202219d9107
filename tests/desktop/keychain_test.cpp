#include "desktop/keychain.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "src/support/blocking.hpp"
#include "tests/fakes/run.hpp"
#include "tests/desktop/session_start.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velk::desktop::FallbackSecretStore;
using velk::desktop::FileSecretStore;
using velk::desktop::KeychainKey;
using velk::desktop::SecretStore;
using Kind = SecretStore::Lookup::Kind;

// A keyring item in memory, shared with the test so that it can look at and
// change what the key provider sees.
struct Item {
  Kind kind = Kind::Absent;
  std::string secret;
  bool store_fails = false;
  int lookups = 0;
  int stores = 0;
};

class FakeStore final : public SecretStore {
 public:
  explicit FakeStore(std::shared_ptr<Item> item) : item_(std::move(item)) {}
  Lookup lookup() override {
    item_->lookups++;
    return {item_->kind, item_->kind == Kind::Found ? item_->secret : ""};
  }
  bool store(std::string_view secret) override {
    item_->stores++;
    if (item_->store_fails) return false;
    item_->kind = Kind::Found;
    item_->secret = std::string(secret);
    return true;
  }

 private:
  std::shared_ptr<Item> item_;
};

std::string hex_of(const velk::session::local_session::Key& key) { return velk::desktop::to_hex(key.data(), key.size()); }

KeychainKey provider(const std::shared_ptr<Item>& item) { return KeychainKey(std::make_unique<FakeStore>(item)); }

TEST(KeychainKey, StoredKeyIsReadOnceAndRemembered) {
  auto item = std::make_shared<Item>();
  item->kind = Kind::Found;
  item->secret = "000102030405060708090A0B0C0D0E0F" "101112131415161718191a1b1c1d1e1f";  // either case
  auto keys = provider(item);
  auto first = keys.key();
  ASSERT_TRUE(first);
  EXPECT_EQ(hex_of(*first), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(keys.key(), first);
  EXPECT_EQ(item->lookups, 1);
  EXPECT_EQ(item->stores, 0);
}

TEST(KeychainKey, NoItemOrAnItemOfAnotherFormIsReplacedByAFreshKey) {
  const std::string valid(64, 'a');
  const std::string cases[] = {"<absent>", valid.substr(1), valid + "a", valid.substr(2) + "zz", valid.substr(2) + "\xc3\xa9"};
  for (const auto& stored : cases) {
    auto item = std::make_shared<Item>();
    if (stored != "<absent>") item->kind = Kind::Found, item->secret = stored;
    auto keys = provider(item);
    auto key = keys.key();
    ASSERT_TRUE(key) << stored;
    EXPECT_EQ(item->stores, 1) << stored;
    EXPECT_EQ(item->secret, hex_of(*key)) << stored;  // lower-case hex of the key given
    EXPECT_NE(item->secret, valid);
    EXPECT_EQ(keys.key(), key);
    EXPECT_EQ(item->lookups, 1);
  }
  // Two fresh keys differ.
  auto a = std::make_shared<Item>(), b = std::make_shared<Item>();
  EXPECT_NE(provider(a).key(), provider(b).key());
}

TEST(KeychainKey, AnUnreadableKeyringGivesNoKeyAndIsNeverOverwritten) {
  auto item = std::make_shared<Item>();
  item->kind = Kind::Error;
  item->secret = std::string(64, 'b');  // a key the keyring holds but cannot give now
  auto keys = provider(item);
  EXPECT_FALSE(keys.key());
  EXPECT_FALSE(keys.key());
  EXPECT_EQ(item->lookups, 2);  // every call tries again
  EXPECT_EQ(item->stores, 0);
  item->kind = Kind::Found;  // unlocked later: the stored key comes back
  auto key = keys.key();
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_of(*key), std::string(64, 'b'));
}

TEST(KeychainKey, AFailedWriteGivesNoKeyAndRemembersNothing) {
  auto item = std::make_shared<Item>();
  item->store_fails = true;
  auto keys = provider(item);
  EXPECT_FALSE(keys.key());
  item->store_fails = false;
  EXPECT_TRUE(keys.key());
  EXPECT_EQ(item->lookups, 2);
}

TEST(KeychainKey, ConcurrentCallersShareOneLookup) {
  auto item = std::make_shared<Item>();
  auto keys = provider(item);
  std::vector<std::optional<velk::session::local_session::Key>> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&keys, &slot] { slot = keys.key(); });
  for (auto& t : threads) t.join();
  for (const auto& k : got) EXPECT_EQ(k, got.front());
  EXPECT_EQ(item->stores, 1);
}

TEST(FileSecretStore, KeepsTheSecretInAPrivateFile) {
  velk::testing::TempDir dir;
  FileSecretStore store(dir.path() / "sub" / "seal-key");
  EXPECT_EQ(store.lookup().kind, Kind::Absent);
  ASSERT_TRUE(store.store("first"));
  ASSERT_TRUE(store.store("second"));
  auto found = store.lookup();
  EXPECT_EQ(found.kind, Kind::Found);
  EXPECT_EQ(found.secret, "second");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "sub" / "seal-key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "seal-key.tmp"));
  // A directory where the file should be: not readable, not writable.
  std::filesystem::create_directories(dir.path() / "blocked");
  FileSecretStore blocked(dir.path() / "blocked");
  EXPECT_EQ(blocked.lookup().kind, Kind::Error);
  EXPECT_FALSE(blocked.store("x"));
}

TEST(FallbackSecretStore, UsesTheFileOnlyWhileThereIsNoKeyringToAsk) {
  auto keyring = std::make_shared<Item>(), file = std::make_shared<Item>();
  keyring->kind = Kind::Unavailable;
  {
    KeychainKey keys(std::make_unique<FallbackSecretStore>(std::make_unique<FakeStore>(keyring),
                                                           std::make_unique<FakeStore>(file)));
    ASSERT_TRUE(keys.key());
    EXPECT_EQ(file->stores, 1);
    EXPECT_EQ(keyring->stores, 0);
  }
  // The keyring answers again, holding nothing: the key is made there, and
  // the file's is offered as another key, for what it sealed.
  keyring->kind = Kind::Absent;
  KeychainKey again(std::make_unique<FallbackSecretStore>(std::make_unique<FakeStore>(keyring),
                                                          std::make_unique<FakeStore>(file)));
  auto key = again.key();
  ASSERT_TRUE(key);
  EXPECT_EQ(keyring->stores, 1);
  EXPECT_EQ(hex_of(*key), keyring->secret);
  EXPECT_EQ(file->stores, 1);
  const auto others = again.other_keys();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(hex_of(others[0]), file->secret);
}

KeychainKey over(const std::shared_ptr<Item>& keyring, const std::filesystem::path& key_file) {
  return KeychainKey(std::make_unique<FallbackSecretStore>(std::make_unique<FakeStore>(keyring),
                                                           std::make_unique<FileSecretStore>(key_file)));
}

std::shared_ptr<KeychainKey> shared_over(const std::shared_ptr<Item>& keyring, const std::filesystem::path& key_file) {
  return std::make_shared<KeychainKey>(std::make_unique<FallbackSecretStore>(
      std::make_unique<FakeStore>(keyring), std::make_unique<FileSecretStore>(key_file)));
}

TEST(FallbackSecretStore, AKeyringThatAnswersWithAnErrorMeansNoKeyNow) {
  velk::testing::TempDir dir;
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Error;
  const auto key_file = dir.path() / "seal-key";
  // No key file, or one that holds no key: nothing is made, nothing written.
  for (const char* content : {"<none>", "not a key\n"}) {
    std::filesystem::remove_all(dir.path());
    if (std::string_view(content) != "<none>") {
      std::filesystem::create_directories(dir.path());
      std::ofstream(key_file) << content;
    }
    auto keys = over(keyring, key_file);
    EXPECT_FALSE(keys.key()) << content;
    EXPECT_EQ(keyring->stores, 0) << content;
    EXPECT_EQ(std::filesystem::exists(key_file), std::string_view(content) != "<none>") << content;
  }
  // A key the file already holds, newline and all, stands in for the keyring's.
  std::ofstream(key_file, std::ios::trunc) << std::string(64, 'c') << "\n";
  auto keys = over(keyring, key_file);
  auto key = keys.key();
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_of(*key), std::string(64, 'c'));
}

TEST(FileSecretStore, AFileThatHoldsNoKeyIsMovedAsideBeforeANewKeyIsMade) {
  velk::testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto key_file = dir.path() / "seal-key";
  std::ofstream(key_file) << "  " << std::string(63, 'd') << "\n";
  std::ofstream(dir.path() / "seal-key.unusable-1") << "an earlier one";
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Unavailable;
  auto keys = over(keyring, key_file);
  auto key = keys.key();
  ASSERT_TRUE(key);
  FileSecretStore file(key_file);
  EXPECT_EQ(file.lookup().secret, hex_of(*key));
  std::ifstream kept(dir.path() / "seal-key.unusable-2");
  std::string old{std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()};
  EXPECT_EQ(old, "  " + std::string(63, 'd') + "\n");
  std::ifstream earlier(dir.path() / "seal-key.unusable-1");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), std::istreambuf_iterator<char>()), "an earlier one");
}

TEST(FileSecretStore, AFifoInPlaceOfTheKeyFileIsNeitherReadNorReplaced) {
  velk::testing::TempDir dir;
  std::filesystem::create_directories(dir.path());
  const auto key_file = dir.path() / "seal-key";
  ASSERT_EQ(::mkfifo(key_file.c_str(), 0600), 0);
  FileSecretStore store(key_file);
  EXPECT_EQ(store.lookup().kind, Kind::Error);
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Unavailable;
  EXPECT_FALSE(over(keyring, key_file).key());
  EXPECT_EQ(std::filesystem::symlink_status(key_file).type(), std::filesystem::file_type::fifo);
}

// One start with the keychain over the keyring as it is at this start and
// the key file in `dir`.
class Start : public velk::testing::SessionStart {
 public:
  Start(const std::shared_ptr<Item>& keyring, const std::filesystem::path& dir)
      : SessionStart(shared_over(keyring, dir / "seal-key"), dir) {}
};

TEST(KeychainKey, AKeyringErrorAtStartKeepsTheSealedSessionForTheNextStart) {
  velk::testing::TempDir dir;
  const auto key_file = dir.path() / "seal-key";
  // The last launch sealed the session under the keyring's key.
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Found;
  keyring->secret = std::string(64, 'e');
  velk::session::UserSession session;
  session.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"c", "1"}}, "c=1", "https://vazu.test"});
  session.user_id = "42";
  session.created_at = velk::session::unix_now();
  auto sealed_with = shared_over(keyring, key_file);
  ASSERT_TRUE(velk::session::local_session::seal_session(dir.path() / "session-sid.sealed", session, *sealed_with));

  auto start = [&] { return Start(keyring, dir.path()).session("sid"); };
  keyring->kind = Kind::Error;  // locked at this start
  EXPECT_FALSE(start());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "session-sid.sealed"));
  EXPECT_FALSE(std::filesystem::exists(key_file));  // no key was made
  keyring->kind = Kind::Found;  // unlocked at the next one
  auto back = start();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, "42");
}

// Signed in while no keyring answered (the key is made in the file), then
// the keyring comes and goes, holding a key of its own from earlier or
// not. At each start where it answers, the session is sealed again under
// its key and the key file is deleted; at a start without it, the session
// sealed under the keyring's key cannot open and is kept for the next.
TEST(SealedSessionAcrossStarts, TheKeyringAwayPresentAwayPresentMovesTheKeyIntoTheKeyring) {
  for (const bool keyring_holds_a_key : {false, true}) {
    SCOPED_TRACE(keyring_holds_a_key ? "the keyring holds an earlier key" : "the keyring holds nothing");
    velk::testing::TempDir dir;
    const auto key_file = dir.path() / "seal-key";
    const auto sealed = dir.path() / "session-sid.sealed";
    auto keyring = std::make_shared<Item>();
    keyring->secret = std::string(64, 'a');
    keyring->kind = Kind::Unavailable;
    Start(keyring, dir.path()).sign_in("sid");
    ASSERT_TRUE(std::filesystem::exists(key_file));

    const Kind present = keyring_holds_a_key ? Kind::Found : Kind::Absent;
    keyring->kind = present;
    EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");
    EXPECT_FALSE(std::filesystem::exists(key_file));
    EXPECT_EQ(keyring->stores, keyring_holds_a_key ? 0 : 1);
    const std::string keyring_key = keyring->secret;
    ASSERT_TRUE(velk::session::local_session::unseal_session_with(sealed, *velk::desktop::key_from_hex(keyring_key)));

    keyring->kind = Kind::Unavailable;
    EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "(none)");
    EXPECT_TRUE(std::filesystem::exists(sealed));

    keyring->kind = Kind::Found;
    EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");
    EXPECT_FALSE(std::filesystem::exists(key_file));
    EXPECT_EQ(keyring->secret, keyring_key);
  }
}

// Signed in under the keyring's key: at a start without the keyring the
// session cannot open, and is kept for the next start that has the keyring,
// which removes the key file the start without it made.
TEST(SealedSessionAcrossStarts, ASessionSealedUnderTheKeyringWaitsForIt) {
  velk::testing::TempDir dir;
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Found;
  keyring->secret = std::string(64, 'b');
  Start(keyring, dir.path()).sign_in("sid");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "seal-key"));
  keyring->kind = Kind::Unavailable;
  EXPECT_FALSE(Start(keyring, dir.path()).session("sid"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "session-sid.sealed"));
  keyring->kind = Kind::Found;
  EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "seal-key"));
  EXPECT_EQ(keyring->secret, std::string(64, 'b'));
}

// A key file that once stood in for the keyring, damaged: with the keyring
// present the student stays signed in (the file's key once sealed every
// session for good, and its damage signed the student out), and no key
// file remains.
TEST(SealedSessionAcrossStarts, ADamagedKeyFileWithTheKeyringPresentKeepsTheStudentSignedIn) {
  velk::testing::TempDir dir;
  const auto key_file = dir.path() / "seal-key";
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Unavailable;
  Start(keyring, dir.path()).sign_in("sid");
  keyring->kind = Kind::Absent;
  EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");
  std::ofstream(key_file, std::ios::trunc) << std::string(40, 'f') << "damaged";
  EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");
  EXPECT_FALSE(std::filesystem::exists(key_file));
  // The damaged file, set aside, goes once the session is sealed again.
  EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("seal-key")) << entry.path();
  // With nothing sealed at all, a start with the keyring present still
  // leaves no key file behind.
  velk::testing::TempDir empty;
  std::filesystem::create_directories(empty.path());
  FileSecretStore(empty.path() / "seal-key").store(std::string(64, 'c'));
  Start(keyring, empty.path());
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "seal-key"));
}

// A damaged key file: a new key is made and the old file moved aside; the
// session sealed under the old key stays until that key is back, or until
// its last write is older than the maximum age.
TEST(SealedSessionAcrossStarts, ADamagedKeyFileKeepsTheSessionUntilItsKeyReturnsOrItExpires) {
  velk::testing::TempDir dir;
  const auto key_file = dir.path() / "seal-key";
  const auto sealed = dir.path() / "session-sid.sealed";
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Unavailable;
  Start(keyring, dir.path()).sign_in("sid");
  const std::string old_key = FileSecretStore(key_file).lookup().secret;
  ASSERT_EQ(old_key.size(), 64u);

  std::ofstream(key_file, std::ios::trunc) << old_key.substr(0, 40) << "damaged";
  EXPECT_FALSE(Start(keyring, dir.path()).session("sid"));
  EXPECT_TRUE(std::filesystem::exists(sealed));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "seal-key.unusable-1"));
  EXPECT_NE(FileSecretStore(key_file).lookup().secret, old_key);

  std::ofstream(key_file, std::ios::trunc) << old_key << "\n";  // put back from a copy
  EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");

  std::ofstream(key_file, std::ios::trunc) << "damaged again";
  std::filesystem::last_write_time(sealed, std::filesystem::file_time_type::clock::now() -
                                               std::chrono::seconds(velk::session::Lifetime{}.max_age + 60));
  EXPECT_FALSE(Start(keyring, dir.path()).session("sid"));
  EXPECT_FALSE(std::filesystem::exists(sealed));
}

// Damaged key files set aside stay while a session sealed under their key
// may still be opened; once the session is sealed under a usable key they
// are overwritten and deleted (they once stayed on disk for ever). Other
// names, and anything but a file, stay.
TEST(SealedSessionAcrossStarts, SetAsideKeyFilesAreWipedAndRemovedOnceTheSessionIsSealedUnderAUsableKey) {
  velk::testing::TempDir dir;
  const auto key_file = dir.path() / "seal-key";
  auto keyring = std::make_shared<Item>();
  keyring->kind = Kind::Unavailable;
  Start(keyring, dir.path()).sign_in("sid");
  const std::string damaged = FileSecretStore(key_file).lookup().secret.substr(0, 40) + "damaged";
  std::ofstream(key_file, std::ios::trunc) << damaged;
  std::ofstream(dir.path() / "seal-key.unusable-7") << "from an earlier launch";
  std::ofstream(dir.path() / "seal-key.unusable-x") << "not one of ours";
  std::filesystem::create_directories(dir.path() / "seal-key.unusable-9");

  Start start(keyring, dir.path());
  EXPECT_FALSE(start.session("sid"));  // sealed under the damaged key: kept
  const auto aside = dir.path() / "seal-key.unusable-1";
  ASSERT_TRUE(std::filesystem::exists(aside));
  // A second name for its bytes, to see them overwritten.
  const auto witness = dir.path() / "witness";
  std::filesystem::create_hard_link(aside, witness);
  start.sign_in("sid");  // sealed under the new key, the old file gone

  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "seal-key.unusable-7"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "seal-key.unusable-x"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "seal-key.unusable-9"));
  std::ifstream in(witness, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            std::string(damaged.size(), '\0'));
  EXPECT_EQ(Start(keyring, dir.path()).user("sid"), "42");
}

}  // namespace
