/*
 * Seals a session record into a file and opens it again, checking the bytes, the permissions and
 * the failures. seal_session writes the record's JSON, encrypted with the provider's key, by way
 * of a temporary file; unseal_session returns the record, or nothing when the file, the key or the
 * content does not fit. Each test works in its own temporary directory with a fake key provider,
 * and some build or damage files by hand to separate the format from the code that writes it.
 */
#include "src/session/local_session.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/fakes/key_provider.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using velk::session::UserSession;
using velk::fakes::FakeKeyProvider;
using velk::session::local_session::seal_session;
using velk::session::local_session::unseal_session;

UserSession sample() {
  velk::session::AuthSessionInner inner;
  // The header text is derived from the cookies, so it has to be rebuilt after they are set.
  inner.cookies = {{"ASP.NET_SessionId", "s3cr3t"}, {"OPSESSION", "abc=="}};
  inner.update_cookie_header();
  inner.base_url = "https://vazu.test";
  // Filled by position: a member added to or moved within UserSession shifts these values.
  return UserSession{velk::session::AuthSession(std::move(inner)), "asp", "42", "7", "jdupont", "", "mt", "", "csrf",
                     1'700'000'123, {}};
}

// Binary mode keeps the sealed bytes as they are, with no line-end conversion.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::string& bytes) {
  // Truncates first, so a shorter content leaves no tail of the old file.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A failure is reported with EXPECT, because ASSERT needs a function returning void.
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type and the special bits, leaving the nine permission bits.
  return st.st_mode & 0777;
}

class SealedFile : public ::testing::Test {
 protected:
  velk::testing::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  const fs::path root_ = temp_.path();
  FakeKeyProvider key_;
};

TEST_F(SealedFile, OpensToTheSealedRecordWithAFreshNonceEachTime) {
  const fs::path a = root_ / "data" / "nested" / "session-a.sealed";
  const fs::path b = root_ / "data" / "nested" / "session-b.sealed";
  // Neither data nor nested exists yet; sealing has to create the whole path.
  ASSERT_TRUE(seal_session(a, sample(), key_).ok());
  ASSERT_TRUE(seal_session(b, sample(), key_).ok());

  auto opened = unseal_session(a, key_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, sample());
  EXPECT_TRUE(unseal_session(b, key_).has_value());
  // Same record, same key, different bytes: a nonce used twice under one key would make the files
  // equal, and would break the cipher's secrecy.
  EXPECT_NE(read_all(a), read_all(b));
  EXPECT_FALSE(fs::exists(root_ / "data" / "nested" / "session-a.tmp"));
}

TEST_F(SealedFile, LayoutIsNonceThenCiphertextWithTag) {
  const fs::path p = root_ / "session-a.sealed";
  ASSERT_TRUE(seal_session(p, sample(), key_).ok());
  const std::string bytes = read_all(p);
  const std::string plain = velk_core::json::to_string(sample());
  // 24 bytes of nonce, a ciphertext as long as the JSON, and a tag of 16 bytes.
  ASSERT_EQ(bytes.size(), 24 + plain.size() + 16);

  // Opened independently of our reader, straight with the library.
  auto key = *key_.key();
  std::string out(plain.size(), '\0');
  unsigned long long out_len = 0;
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  // The nonce is the start of the file and the rest is ciphertext with its tag. No additional data
  // is bound in, so a change there would make files sealed earlier unreadable. A result other than
  // 0 means the tag did not match.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &out_len,
                                                       nullptr, raw + 24, bytes.size() - 24, nullptr, 0, raw,
                                                       key.data()),
            0);
  EXPECT_EQ(out, plain);
}

TEST_F(SealedFile, AnyDamageOrAnotherKeyOpensToNothing) {
  const fs::path p = root_ / "session-a.sealed";
  ASSERT_TRUE(seal_session(p, sample(), key_).ok());
  const std::string good = read_all(p);

  // First and last byte of the nonce, first byte of the ciphertext, one in the middle, and the
  // last byte of the tag.
  for (std::size_t i : {std::size_t{0}, std::size_t{23}, std::size_t{24}, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    write_all(p, bad);
    EXPECT_FALSE(unseal_session(p, key_).has_value()) << "flipped byte " << i;
  }
  // Empty, less than a nonce, a nonce alone, too short to hold a tag, and one byte missing: the
  // reader must check the length before it takes away 24 and 16.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{25}, good.size() - 1}) {
    write_all(p, good.substr(0, len));
    EXPECT_FALSE(unseal_session(p, key_).has_value()) << "length " << len;
  }
  // The intact bytes open again, which shows that the refusals above came from the damage and not
  // from rewriting the file.
  write_all(p, good);
  ASSERT_TRUE(unseal_session(p, key_).has_value());
  FakeKeyProvider other(99);
  EXPECT_FALSE(unseal_session(p, other).has_value());
  EXPECT_FALSE(unseal_session(root_ / "missing.sealed", key_).has_value());
}

TEST_F(SealedFile, ValidCipherOverSomethingElseOpensToNothing) {
  // Sealed correctly, but the plaintext is not a session record.
  auto key = *key_.key();
  const std::string plain = R"({"auth":null})";
  // The JSON has 13 bytes, so the buffer takes 24 + 13 + 16 = 53, and the encryption writes
  // ciphertext and tag straight after the nonce.
  std::string bytes(24 + plain.size() + 16, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(bytes.data());
  randombytes_buf(raw, 24);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(raw + 24, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                             plain.size(), nullptr, 0, nullptr, raw, key.data());
  fs::create_directories(root_);
  write_all(root_ / "session-x.sealed", bytes);
  EXPECT_FALSE(unseal_session(root_ / "session-x.sealed", key_).has_value());
}

TEST_F(SealedFile, WithoutAKeyNothingIsWrittenOrOpened) {
  const fs::path p = root_ / "session-a.sealed";
  // Sealed while the key is still there, so the last check fails for want of the key and not of
  // the file.
  ASSERT_TRUE(seal_session(p, sample(), key_).ok());
  key_.remove();
  auto sealed = seal_session(root_ / "session-b.sealed", sample(), key_);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().kind, velk::session::local_session::IoError::Kind::NotFound);
  EXPECT_EQ(sealed.error().text(), "clé de scellement absente");
  EXPECT_FALSE(fs::exists(root_ / "session-b.sealed"));
  EXPECT_FALSE(fs::exists(root_ / "session-b.tmp"));
  EXPECT_FALSE(unseal_session(p, key_).has_value());
}

// A FIFO where the temporary file went once held the start-up forever. The
// temporary file now has a name of its own each time: a FIFO, a link or a
// file at the old name or at a used one is left alone.
TEST_F(SealedFile, WhatSitsAtATemporaryNameIsLeftAloneAndTheSealGoesThrough) {
  const fs::path p = root_ / "session-a.sealed";
  fs::create_directories(root_);
  ASSERT_EQ(::mkfifo((root_ / "session-a.tmp").c_str(), 0600), 0);
  // The link's target does not exist: a write that followed the link would create it, and the
  // check on "elsewhere" would show it.
  fs::create_symlink(root_ / "elsewhere", root_ / "session-a.0123456789abcdef.tmp");
  // The second round seals over a file already in place.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(seal_session(p, sample(), key_).ok());
    EXPECT_EQ(unseal_session(p, key_)->user_id, "42");
  }
  EXPECT_EQ(fs::symlink_status(root_ / "session-a.tmp").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(root_ / "session-a.0123456789abcdef.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  std::size_t entries = 0;
  // exists() follows links and is false for this dangling one, so is_symlink() is needed to count
  // it.
  for (const auto& e : fs::directory_iterator(root_)) entries += e.exists() || e.is_symlink() ? 1 : 0;
  EXPECT_EQ(entries, 3u);  // the FIFO, the link and the sealed file: no temporary left
}

TEST_F(SealedFile, FilesAreOwnerOnlyInAnOwnerOnlyDirectory) {
  const fs::path dir = root_ / "fresh";
  const fs::path p = dir / "session-a.sealed";
  ASSERT_TRUE(seal_session(p, sample(), key_).ok());
  // The directory is made by the seal itself, without access for group or others.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(p), 0600u);

  // A temporary file left with wide permissions by an earlier failure is
  // never written to (the start-up clean-up removes it).
  write_all(dir / "session-a.tmp", "old");
  fs::permissions(dir / "session-a.tmp", fs::perms::all);
  ASSERT_TRUE(seal_session(p, sample(), key_).ok());
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(read_all(dir / "session-a.tmp"), "old");
}

TEST_F(SealedFile, AFailedWriteReportsTheSystemError) {
  fs::create_directories(root_);
  // A plain file in the place of the parent directory makes creating it fail whatever the user's
  // rights. The error is then of the System kind, apart from the NotFound of a missing key, and
  // its text is left open as it comes from the system.
  write_all(root_ / "blocker", "a file where a directory should be");
  auto sealed = seal_session(root_ / "blocker" / "session-a.sealed", sample(), key_);
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().kind, velk::session::local_session::IoError::Kind::System);
  EXPECT_FALSE(sealed.error().text().empty());
}

}  // namespace
