// The key that seals the session file, kept in the user's keyring as one
// item (account "session-seal-key", the key as 64 lower-case hexadecimal
// characters) and made on first use.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/session/local_session.hpp"

namespace velk::desktop {

inline constexpr std::string_view kSealKeyAccount = "session-seal-key";

// One secret item of a keyring.
class SecretStore {
 public:
  struct Lookup {
    // Unavailable: no keyring on this machine to ask (no session bus, no
    // service); Error: a keyring answered with an error, or holds the item
    // locked (its unlock prompt cancelled or refused), so a key it holds
    // may come back later.
    enum class Kind { Found, Absent, Error, Unavailable };
    Kind kind = Kind::Error;
    std::string secret;  // for Found
  };

  virtual ~SecretStore() = default;
  virtual Lookup lookup() = 0;
  // Replaces any stored value; false when it could not be written.
  virtual bool store(std::string_view secret) = 0;
  // What the stores behind this one that the last lookup did not use hold
  // (a key file beside the keyring): keys that may have sealed a file of an
  // earlier launch.
  virtual std::vector<std::string> other_secrets() { return {}; }
  // Those other stores are no longer needed (see KeyProvider::retire_other_keys).
  virtual void retire_others() {}
  // Wipes and deletes the copies of damaged secrets this store set aside
  // (see KeyProvider::session_sealed).
  virtual void discard_set_aside() {}
  // Deletes the stored secret.
  virtual void remove() {}
};

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(const unsigned char* data, std::size_t size);
// The key written as 64 hexadecimal digits (either case); none otherwise.
std::optional<session::local_session::Key> key_from_hex(std::string_view text);

// The session-sealing key over a secret store: looked up once per process
// and remembered; made afresh only when the store holds no item or an item
// that cannot be a key. A store that cannot be read gives no key and
// nothing is remembered, so the next call tries again; a stored key is never
// replaced because of a read error (the sealed session would be lost).
class KeychainKey final : public session::local_session::KeyProvider {
 public:
  explicit KeychainKey(std::unique_ptr<SecretStore> store);
  std::optional<session::local_session::Key> key() const override;
  // The keys of the store's other_secrets, the sealing key left out.
  std::vector<session::local_session::Key> other_keys() const override;
  void retire_other_keys() const override;
  // The store's set-aside secrets go, once per process and again after
  // each new key the store was given.
  void session_sealed() const override;

 private:
  mutable std::mutex lock_;
  std::unique_ptr<SecretStore> store_;  // used under lock_ only
  mutable std::optional<session::local_session::Key> key_;
  mutable bool set_aside_discarded_ = false;
};

// A secret in a file of its own (mode 0600, in a 0700 directory), for when
// no Secret Service answers: no better protected than the user's files.
// White space around the secret is ignored; anything but a regular file in
// its place cannot be read (and is never replaced); a file that is there
// when a new secret is stored is moved aside first, never overwritten. The
// new file is written under a unique temporary name and renamed into place;
// the temporaries an interrupted write left are removed first (anything but
// a regular file under such a name is reported and left alone). A file
// moved aside is named "<name>.unusable-<n>".
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path path);
  Lookup lookup() override;
  bool store(std::string_view secret) override;
  // A file that holds a key is deleted; one that holds none is moved aside
  // (it may be a damaged copy of one); anything but a file is left alone.
  void remove() override;
  // Every regular file moved aside is overwritten with zeros, then deleted.
  void discard_set_aside() override;

 private:
  std::filesystem::path path_;
};

// The Secret Service whenever it answers, else a key file. The key is made
// in the file only when no keyring answers at all. At a start where the
// keyring answers, its key seals (made there if it holds none) and the
// file's key is offered as another key (other_secrets), so that the restore
// opens a session sealed under it and seals it again under the keyring's;
// then the file is deleted (retire_others). When the keyring answers with
// an error (locked), a key the file holds stands in for this start, and no
// key is made anywhere: a session sealed under the keyring's key waits for
// the next start.
class FallbackSecretStore final : public SecretStore {
 public:
  FallbackSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> fallback);
  Lookup lookup() override;
  bool store(std::string_view secret) override;
  std::vector<std::string> other_secrets() override;
  void retire_others() override;
  void discard_set_aside() override;

 private:
  std::unique_ptr<SecretStore> primary_;
  std::unique_ptr<SecretStore> fallback_;
  std::optional<bool> use_fallback_;  // none until a lookup
};

}  // namespace velk::desktop
