// The sealed copy of a session on disk: the key source and the byte format of
// one file (24-byte nonce, then the XChaCha20-Poly1305 encryption of the
// record's JSON with its 16-byte tag; no header, no associated data).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.hpp"
#include "src/session/session.hpp"

namespace velk::session::local_session {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;

using Key = std::array<unsigned char, kKeyBytes>;

// Where the sealing key comes from (the desktop shell's keychain). Shared
// between threads; none means that nothing can be sealed or opened now.
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual std::optional<Key> key() const = 0;
  // The other keys the program holds that may have sealed a file of an
  // earlier launch (the keyring's while a key file stands in for it). Asked
  // only for a file that `key` does not open; the caller wipes them.
  virtual std::vector<Key> other_keys() const { return {}; }
  // Every session the other keys sealed has been sealed again under `key`,
  // or there was none: what is kept only for them can go (a key file that
  // stood in for the keyring). Asked once per launch, by the restore.
  virtual void retire_other_keys() const {}
  // A session has just been sealed under `key`, and every other sealed file
  // is gone: what was kept only in case an earlier file needed it (a damaged
  // key file set aside) can go.
  virtual void session_sealed() const {}
};

struct IoError {
  enum class Kind { NotFound, Other, System };
  Kind kind = Kind::Other;
  std::error_code code;  // set for Kind::System
  std::string message;

  std::string text() const;
};

// Seals the record into `target` (its parent directories are created, mode
// 0700). The bytes go to a new 0600 temporary file of a unique name beside
// it ("session-<id>.<16 hex>.tmp"), which one rename then moves onto
// `target` (support/private_file). `written_at` (nanoseconds since the
// epoch), when given, becomes the file's time of last change: the order of
// writes.
velk_core::Status<IoError> seal_session(const std::filesystem::path& target, const session::UserSession& session,
                                        const KeyProvider& provider,
                                        std::optional<std::int64_t> written_at = std::nullopt);

// Opens a sealed file; nothing on any failure (no key, unreadable, too short,
// tampered, another key, not a session record).
std::optional<session::UserSession> unseal_session(const std::filesystem::path& path,
                                                         const KeyProvider& provider);
// The same with a key already in hand (the start-up restore asks once, to
// tell a missing key apart from a file that does not open).
std::optional<session::UserSession> unseal_session_with(const std::filesystem::path& path, const Key& key);

// A sealed session is a few hundred bytes; nothing larger is read.
inline constexpr std::size_t kSealedFileMaxBytes = 64 * 1024;

// What opening a sealed file found, for the start-up restore.
struct Opened {
  enum class Kind {
    Session,     // `session` holds the record
    Damaged,     // a regular file that can be no sealed session, or one
                 // that opens under this key to something else
    OtherKey,    // does not open under this key: sealed under another one,
                 // or damaged in a way that cannot be told apart
    NotRegular,  // a directory, FIFO or device: left where it is
    Unreadable,  // a read that failed for a reason other than its content
                 // (EIO, EACCES, ENOMEM): left where it is
    Missing,
  };
  Kind kind = Kind::Damaged;
  std::optional<session::UserSession> session;
  std::string reason;       // why it did not open, for the log
  bool read_error = false;  // the bytes could not be had at all
};
Opened open_sealed(const std::filesystem::path& path, const Key& key);
// The same for a sealed file's bytes already read.
Opened open_sealed_bytes(std::string_view bytes, const Key& key);

}  // namespace velk::session::local_session
