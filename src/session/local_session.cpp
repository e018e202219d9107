/*
 * Turns a session record into an encrypted file and back. Sealing takes the provider's key,
 * encrypts the record's JSON behind a fresh nonce, creates the directories and replaces the target
 * in one step. Opening goes through layers: unseal_session obtains the key, open_sealed reads a
 * bounded file, and open_sealed_bytes decrypts and parses it, sorting failures into kinds that the
 * unseal functions reduce to an empty result. Failures handled here come back as values, and the
 * local copies of the key and the plaintext are wiped after use.
 */
#include "src/session/local_session.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "src/support/file_read.hpp"
#include "src/support/private_file.hpp"

namespace velk::session::local_session {

namespace fs = std::filesystem;
namespace json = velk_core::json;
using session::UserSession;

namespace {

// The sealed files hold cookies and tokens: owner only.
constexpr mode_t kFileMode = 0600;
// The owner's execute bit is needed as well as read and write, since without it the files inside a
// directory can't be reached.
constexpr mode_t kDirMode = 0700;

// Our copy of the key, wiped whatever the way out.
struct KeyCopy {
  Key bytes;
  explicit KeyCopy(const Key& k) : bytes(k) {}
  ~KeyCopy() { sodium_memzero(bytes.data(), bytes.size()); }
  // Copying is forbidden so that the key isn't duplicated by accident.
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
};

// A buffer of secret bytes (plaintext JSON), wiped on release.
struct Wiped {
  std::string& text;
  // Wipes the capacity and not just the length, which also covers bytes cut off by a resize.
  // Declare it after the string it refers to, so that it is destroyed first, while the buffer
  // still exists. The string must not grow meanwhile, as a reallocation would leave the old buffer
  // unwiped.
  ~Wiped() { sodium_memzero(text.data(), text.capacity()); }
};

IoError system_error(int err) { return IoError{IoError::Kind::System, std::error_code(err, std::generic_category()), {}}; }

// Creates `dir` and its missing ancestors as 0700; existing ones are left as
// they are.
velk_core::Status<IoError> make_dirs(const fs::path& dir) {
  if (dir.empty()) return velk_core::Unit{};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return velk_core::Unit{};
  // Parents come first: for "a/b/c" where only "a" exists, the calls go down to "a", then create
  // "a/b" and "a/b/c" on the way back. A root is its own parent, which the second test uses to
  // stop the recursion.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = make_dirs(dir.parent_path());
    if (!parent) return parent;
  }
  // EEXIST is accepted because another process may create the directory after the check above. The
  // test that follows then makes sure that what exists is a directory and not a file.
  if (::mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) return velk_core::err(system_error(errno));
  if (!fs::is_directory(dir, ec)) return velk_core::err(system_error(ENOTDIR));
  return velk_core::Unit{};
}

}  // namespace

std::string IoError::text() const { return kind == Kind::System ? code.message() : message; }

velk_core::Status<IoError> seal_session(const fs::path& target, const UserSession& session,
                                        const KeyProvider& provider, std::optional<std::int64_t> written_at) {
  std::optional<Key> provided = provider.key();
  if (!provided) return velk_core::err(IoError{IoError::Kind::NotFound, {}, "clé de scellement absente"});
  KeyCopy key(*provided);
  // The provider's copy is wiped as soon as KeyCopy holds the bytes, so the returns below need no
  // cleanup of their own.
  sodium_memzero(provided->data(), provided->size());

  std::string plain = json::to_string(session);
  Wiped wipe_plain{plain};

  // Room for nonce, ciphertext and tag in file order: 300 bytes of JSON give 24 + 300 + 16 = 340.
  // The ciphertext is as long as the plaintext.
  std::vector<unsigned char> out(kNonceBytes + plain.size() + kTagBytes);
  // Only a negative result is a failure; sodium_init returns 1 when the library was already
  // initialised.
  if (sodium_init() < 0) return velk_core::err(IoError{IoError::Kind::Other, {}, "échec du chiffrement"});
  // Each sealing needs its own nonce, because repeating one under the same key breaks the cipher's
  // protection. At 24 bytes, random choice makes a repeat negligible, so no counter has to be
  // stored.
  randombytes_buf(out.data(), kNonceBytes);
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &sealed_len,
                                                 reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                                 nullptr, 0, nullptr, out.data(), key.bytes.data()) != 0 ||
      sealed_len != plain.size() + kTagBytes)
    return velk_core::err(IoError{IoError::Kind::Other, {}, "échec du chiffrement"});

  if (target.has_parent_path()) {
    auto dirs = make_dirs(target.parent_path());
    if (!dirs) return dirs;
  }
  // Reached only once the encryption has succeeded, so a missing key or a cipher error leaves the
  // previous file untouched.
  auto written = support::private_file::replace(
      target, std::string_view(reinterpret_cast<const char*>(out.data()), out.size()), kFileMode, written_at);
  if (!written) return velk_core::err(IoError{IoError::Kind::System, written.error(), {}});
  return velk_core::Unit{};
}

std::optional<UserSession> unseal_session(const fs::path& path, const KeyProvider& provider) {
  std::optional<Key> provided = provider.key();
  if (!provided) return std::nullopt;
  auto session = unseal_session_with(path, *provided);
  sodium_memzero(provided->data(), provided->size());
  return session;
}

// The caller owns the key and wipes it.
std::optional<UserSession> unseal_session_with(const fs::path& path, const Key& key) {
  // The kind and reason are dropped here; a caller that must tell a missing file from a wrong key
  // uses open_sealed directly.
  Opened opened = open_sealed(path, key);
  return std::move(opened.session);
}

Opened open_sealed(const fs::path& path, const Key& key) {
  auto read = support::file_read::read_capped(path, kSealedFileMaxBytes);
  if (!read) {
    const auto failure = read.error();
    Opened out;
    out.reason = std::string(support::file_read::describe(failure));
    switch (failure) {
      case support::file_read::Failure::Missing: out.kind = Opened::Kind::Missing; break;
      case support::file_read::Failure::NotRegular: out.kind = Opened::Kind::NotRegular; break;
      // Larger than any sealed session: whatever it is, it can be none.
      case support::file_read::Failure::TooLarge: out.kind = Opened::Kind::Damaged; break;
      // The bytes could not be had: the file may be a session all the same.
      case support::file_read::Failure::Unreadable:
        out.kind = Opened::Kind::Unreadable;
        out.read_error = true;
        break;
    }
    return out;
  }
  return open_sealed_bytes(*read, key);
}

Opened open_sealed_bytes(std::string_view bytes, const Key& key) {
  // Nonce and tag alone take 40 bytes, so anything shorter is Damaged whatever the key. The check
  // also keeps the subtraction below from wrapping around.
  if (bytes.size() < kNonceBytes + kTagBytes) return {Opened::Kind::Damaged, std::nullopt, "trop court"};
  if (sodium_init() < 0) return {Opened::Kind::OtherKey, std::nullopt, "échec du déchiffrement"};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());

  std::string plain(bytes.size() - kNonceBytes - kTagBytes, '\0');
  Wiped wipe_plain{plain};
  unsigned long long plain_len = 0;
  // The tag is checked as part of decryption, so a wrong key and altered bytes fail in the same
  // way and both give OtherKey.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                 data + kNonceBytes, bytes.size() - kNonceBytes, nullptr, 0, data,
                                                 key.data()) != 0)
    return {Opened::Kind::OtherKey, std::nullopt, "ne s'ouvre pas sous cette clé"};
  plain.resize(static_cast<std::size_t>(plain_len));
  auto session = json::from_string<UserSession>(plain);
  // The tag matched, so the key is the right one and the content itself is at fault: this is
  // Damaged, and trying another key would not help.
  if (!session) return {Opened::Kind::Damaged, std::nullopt, "pas une session"};
  return {Opened::Kind::Session, std::move(*session), {}};
}

}  // namespace velk::session::local_session
