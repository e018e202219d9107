// The session's key in a real Secret Service (gnome-keyring on a private
// bus, its unlock prompts answered or cancelled as each test says): a
// locked keyring is not a keyring without the item, so the key it holds is
// never replaced, and a key file that opens the session stands in while the
// keyring cannot be read.
#include "desktop/secret_service.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "desktop/keychain.hpp"
#include "tests/desktop/private_keyring.hpp"
#include "tests/desktop/session_start.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using velk::desktop::FallbackSecretStore;
using velk::desktop::FileSecretStore;
using velk::desktop::KeychainKey;
using velk::testing::PrivateKeyring;
using Kind = velk::desktop::SecretStore::Lookup::Kind;

// Each test's own items, under a service name of its own, in the one
// keyring of the test program, unlocked at its start.
class WithKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (keyring.locked()) keyring.unlock();
    service = std::string("velk-test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { EXPECT_FALSE(keyring.prompts_pending()) << "a prompt expected was never shown"; }

  // The program's key provider: the keyring, else the key file in `dir`.
  std::shared_ptr<KeychainKey> keychain(const std::filesystem::path& dir) const {
    return std::make_shared<KeychainKey>(
        std::make_unique<FallbackSecretStore>(keyring.store(service), std::make_unique<FileSecretStore>(dir / "seal-key")));
  }
  // One start with that provider, the keyring as it is now.
  std::string start_user(const std::filesystem::path& dir) { return velk::testing::SessionStart(keychain(dir), dir).user("sid"); }

  PrivateKeyring& keyring = PrivateKeyring::shared();
  std::string service;
};

// libsecret's plain lookup gives "no value, no error" for a locked item, as
// for no item: the search tells them apart.
TEST_F(WithKeyring, ALockedItemIsNotAMissingOne) {
  const std::string key(64, 'a');
  keyring.put(service, key);
  keyring.lock();
  keyring.expect_prompts({false});
  EXPECT_EQ(keyring.store(service)->lookup().kind, Kind::Error) << "the prompt cancelled";
  EXPECT_EQ(keyring.store(service + ".none")->lookup().kind, Kind::Absent) << "no item: no prompt either";
  EXPECT_TRUE(keyring.locked());
  keyring.expect_prompts({true});
  const auto found = keyring.store(service)->lookup();
  EXPECT_EQ(found.kind, Kind::Found) << "the prompt answered";
  EXPECT_EQ(found.secret, key);
  EXPECT_FALSE(keyring.locked());
}

// The student signs in with the keyring unlocked; at later starts it is
// locked. The user cancels the first prompt and would accept the next: a
// fresh key was once stored over the item at that second prompt, and the
// session never opened again. Now the cancelled prompt signs the student
// out for that start only, the next prompt (at the next start) or an
// unlock from elsewhere brings the session back, and the item stays as it
// was, byte for byte.
TEST_F(WithKeyring, ALockedKeyringAtStartKeepsTheKeyAndTheSession) {
  velk::testing::TempDir dir;
  velk::testing::SessionStart(keychain(dir.path()), dir.path()).sign_in("sid");
  const auto stored = keyring.item(service);
  ASSERT_TRUE(stored);
  const auto sealed = dir.path() / "session-sid.sealed";
  ASSERT_TRUE(std::filesystem::exists(sealed));

  keyring.lock();
  keyring.expect_prompts({false, true});
  EXPECT_EQ(start_user(dir.path()), "(none)");
  EXPECT_TRUE(std::filesystem::exists(sealed));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "seal-key"));  // no key made anywhere
  EXPECT_TRUE(keyring.locked());
  EXPECT_TRUE(keyring.prompts_pending()) << "one prompt only at a start";
  EXPECT_EQ(start_user(dir.path()), "42");

  keyring.lock();
  keyring.expect_prompts({false});
  EXPECT_EQ(start_user(dir.path()), "(none)");
  keyring.unlock();  // later, from elsewhere
  EXPECT_EQ(start_user(dir.path()), "42");

  const auto now = keyring.item(service);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->secret, stored->secret);
  EXPECT_EQ(now->created, stored->created);
  EXPECT_EQ(now->modified, stored->modified);
}

// Signed in while no keyring answered (the key in the file), the keyring
// holding a key of its own: while it is locked the file's key opens the
// session, and nothing is written to the keyring; once it answers, the
// session moves under the keyring's key and the file goes.
TEST_F(WithKeyring, AKeyFileThatOpensTheSessionStandsInWhileTheKeyringIsLocked) {
  velk::testing::TempDir dir;
  const auto key_file = dir.path() / "seal-key";
  velk::testing::SessionStart(std::make_shared<KeychainKey>(std::make_unique<FileSecretStore>(key_file)), dir.path())
      .sign_in("sid");
  ASSERT_TRUE(std::filesystem::exists(key_file));
  const std::string keyring_key(64, 'b');
  keyring.put(service, keyring_key);
  const auto stored = keyring.item(service);

  keyring.lock();
  keyring.expect_prompts({false});
  EXPECT_EQ(start_user(dir.path()), "42");
  EXPECT_TRUE(std::filesystem::exists(key_file));

  keyring.unlock();
  EXPECT_EQ(keyring.item(service)->modified, stored->modified);
  EXPECT_EQ(start_user(dir.path()), "42");
  EXPECT_FALSE(std::filesystem::exists(key_file));
  EXPECT_EQ(keyring.item(service)->secret, keyring_key);
  EXPECT_TRUE(velk::session::local_session::unseal_session_with(dir.path() / "session-sid.sealed",
                                                                *velk::desktop::key_from_hex(keyring_key)));
}

// With no item, a locked keyring asks to be unlocked for the new key: the
// key is made there when the prompt is answered, and nowhere when it is
// cancelled (the session is then not kept on disk).
TEST_F(WithKeyring, AFreshKeyIsMadeOnlyWhereNoItemExists) {
  for (const bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "prompt answered" : "prompt cancelled");
    velk::testing::TempDir dir;
    keyring.lock();
    keyring.expect_prompts({answered});
    velk::testing::SessionStart(keychain(dir.path()), dir.path()).sign_in("sid");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "seal-key"));
    const auto item = keyring.item(service);
    EXPECT_EQ(item.has_value(), answered);
    EXPECT_EQ(std::filesystem::exists(dir.path() / "session-sid.sealed"), answered);
    if (item) {
      EXPECT_TRUE(velk::session::local_session::unseal_session_with(dir.path() / "session-sid.sealed",
                                                                    *velk::desktop::key_from_hex(item->secret)));
    }
    if (keyring.locked()) keyring.unlock();
  }
}

}  // namespace
