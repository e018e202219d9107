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
    // service); Error: a keyring answered with an error (locked, refused),
    // so a key it holds may come back later.
    enum class Kind { Found, Absent, Error, Unavailable };
    Kind kind = Kind::Error;
    std::string secret;  // for Found
  };

  virtual ~SecretStore() = default;
  virtual Lookup lookup() = 0;
  // Replaces any stored value; false when it could not be written.
  virtual bool store(std::string_view secret) = 0;
  // What the stores behind this one that the last lookup did not use hold
  // (a keyring while a key file stands in for it): keys that may have
  // sealed a file of an earlier launch.
  virtual std::vector<std::string> other_secrets() { return {}; }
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

 private:
  mutable std::mutex lock_;
  std::unique_ptr<SecretStore> store_;  // used under lock_ only
  mutable std::optional<session::local_session::Key> key_;
};

// A secret in a file of its own (mode 0600, in a 0700 directory), for when
// no Secret Service answers: no better protected than the user's files.
// White space around the secret is ignored; anything but a regular file in
// its place cannot be read (and is never replaced); a file that is there
// when a new secret is stored is moved aside first, never overwritten. The
// new file is written under a unique temporary name and renamed into place;
// the temporaries an interrupted write left are removed first (anything but
// a regular file under such a name is reported and left alone).
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path path);
  Lookup lookup() override;
  bool store(std::string_view secret) override;

 private:
  std::filesystem::path path_;
};

// A key already kept in the file, else the Secret Service when it answers,
// else the file. The file's key is made only when no keyring answers, and
// once there it seals every session, with the service there or not, so that
// a session sealed under it opens at every later start however the keyring
// comes and goes; the keyring's own key is still offered (other_secrets) for
// a session sealed under it before. When the service answers with an error
// and the file holds no key, there is no key now: none is made, so that the
// session sealed under the keyring's key waits for the next start.
class FallbackSecretStore final : public SecretStore {
 public:
  FallbackSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> fallback);
  Lookup lookup() override;
  bool store(std::string_view secret) override;
  std::vector<std::string> other_secrets() override;

 private:
  std::unique_ptr<SecretStore> primary_;
  std::unique_ptr<SecretStore> fallback_;
  bool use_fallback_ = false;
};

}  // namespace velk::desktop
