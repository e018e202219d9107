#include "desktop/keychain.hpp"

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "src/support/file_read.hpp"
#include "src/support/log.hpp"
#include "src/support/private_file.hpp"
#include "src/support/secret.hpp"

namespace velk::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velk::desktop::keychain";

// A key file holds 64 characters; nothing larger is read.
constexpr std::size_t kKeyFileMaxBytes = 4096;
constexpr mode_t kKeyFileMode = 0600;
constexpr int kMaxAsideNames = 100;

// Renames `path` to the first free "<name>.unusable-<n>"; the rename never
// replaces a file (a link, then an unlink).
bool move_aside(const fs::path& path) {
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    fs::path aside = path;
    aside += ".unusable-" + std::to_string(n);
    if (::link(path.c_str(), aside.c_str()) == 0) {
      ::unlink(path.c_str());
      velk::support::log::warn(kLog, "clé de scellement illisible mise de côté", {{"file", aside.filename().string()}});
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Overwrites a regular file's bytes with zeros, on disk; false for anything
// else than a regular file (a link is not followed) or a failed write.
bool wipe_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  static constexpr char kZeros[4096] = {};
  for (off_t done = 0; ok && done < st.st_size;) {
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(sizeof kZeros, st.st_size - done));
    const ssize_t n = ::write(fd, kZeros, chunk);
    ok = n > 0;
    done += n > 0 ? n : 0;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Whether a stored secret is a key; the key itself is not kept.
bool holds_key(std::string_view secret) {
  auto key = key_from_hex(secret);
  if (key) sodium_memzero(key->data(), key->size());
  return key.has_value();
}

}  // namespace

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::optional<session::local_session::Key> key_from_hex(std::string_view text) {
  session::local_session::Key key;
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = velk_core::ascii::hex_value(text[2 * i]);
    const int lo = velk_core::ascii::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      sodium_memzero(key.data(), key.size());
      return std::nullopt;
    }
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

KeychainKey::KeychainKey(std::unique_ptr<SecretStore> store) : store_(std::move(store)) {}

std::optional<session::local_session::Key> KeychainKey::key() const {
  // Held across the store's calls: concurrent callers wait for one lookup
  // and then share its key.
  std::lock_guard guard(lock_);
  if (key_) return key_;
  SecretStore::Lookup found = store_->lookup();
  if (found.kind == SecretStore::Lookup::Kind::Error || found.kind == SecretStore::Lookup::Kind::Unavailable)
    return std::nullopt;
  if (found.kind == SecretStore::Lookup::Kind::Found) {
    auto key = key_from_hex(found.secret);
    support::secret::wipe(found.secret);
    if (key) {
      key_ = key;
      return key;
    }
    // A stored value that cannot be a key opens nothing: replace it.
  }
  session::local_session::Key fresh;
  randombytes_buf(fresh.data(), fresh.size());
  std::string hex = to_hex(fresh.data(), fresh.size());
  const bool stored = store_->store(hex);
  set_aside_discarded_ = false;  // the store may have set the old value aside
  support::secret::wipe(hex);
  if (!stored) {
    sodium_memzero(fresh.data(), fresh.size());
    return std::nullopt;
  }
  key_ = fresh;
  return fresh;
}

void KeychainKey::session_sealed() const {
  std::lock_guard guard(lock_);
  if (set_aside_discarded_) return;
  store_->discard_set_aside();
  set_aside_discarded_ = true;
}

void KeychainKey::retire_other_keys() const {
  std::lock_guard guard(lock_);
  store_->retire_others();
  set_aside_discarded_ = false;  // a damaged key file may have been set aside
}

std::vector<session::local_session::Key> KeychainKey::other_keys() const {
  std::lock_guard guard(lock_);
  std::vector<session::local_session::Key> out;
  for (std::string& secret : store_->other_secrets()) {
    auto other = key_from_hex(secret);
    support::secret::wipe(secret);
    if (!other) continue;
    if (!key_ || *other != *key_) out.push_back(*other);
    sodium_memzero(other->data(), other->size());
  }
  return out;
}

FileSecretStore::FileSecretStore(fs::path path) : path_(std::move(path)) {}

SecretStore::Lookup FileSecretStore::lookup() {
  auto read = support::file_read::read_capped(path_, kKeyFileMaxBytes);
  if (!read) {
    switch (read.error()) {
      case support::file_read::Failure::Missing: return {Lookup::Kind::Absent, {}};
      // Too large to be a key: a file of another form, moved aside when a
      // new key is made.
      case support::file_read::Failure::TooLarge: return {Lookup::Kind::Found, {}};
      default: return {Lookup::Kind::Error, {}};
    }
  }
  std::string text = std::move(*read);
  std::string trimmed(velk_core::unicode::trim(text));
  support::secret::wipe(text);
  return {Lookup::Kind::Found, std::move(trimmed)};
}

void FileSecretStore::remove() {
  std::error_code ec;
  if (fs::symlink_status(path_, ec).type() != fs::file_type::regular) return;
  Lookup held = lookup();
  const bool key = held.kind == Lookup::Kind::Found && holds_key(held.secret);
  support::secret::wipe(held.secret);
  if (!key) {
    move_aside(path_);
    return;
  }
  if (::unlink(path_.c_str()) == 0) {
    support::log::info(kLog, "fichier de clé de scellement supprimé: la clé est dans le trousseau");
  }
}

void FileSecretStore::discard_set_aside() {
  const fs::path dir = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
  const std::string prefix = path_.filename().string() + ".unusable-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
      continue;
    if (wipe_file(it->path()) && ::unlink(it->path().c_str()) == 0)
      support::log::info(kLog, "clé de scellement mise de côté effacée", {{"file", name}});
  }
}

bool FileSecretStore::store(std::string_view secret) {
  std::error_code ec;
  const fs::path dir = path_.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
  }
  // A file already there held no usable key, yet it may be the only copy
  // of one: it is kept under another name.
  if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found) {
    if (!move_aside(path_)) return false;
  }
  // Written beside the target and moved over it, so that a crash never
  // leaves half a key behind.
  const auto ours = [stem = path_.stem().string()](std::string_view name) { return name == stem; };
  if (support::private_file::remove_stale_temporaries(dir.empty() ? fs::path(".") : dir, ours) > 0)
    support::log::warn(kLog, "fichier temporaire de clé laissé en place: pas un fichier ordinaire");
  auto written = support::private_file::replace(path_, secret, kKeyFileMode);
  if (!written) {
    support::log::warn(kLog, "clé de scellement non écrite: " + written.error().message());
    return false;
  }
  return true;
}

FallbackSecretStore::FallbackSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

SecretStore::Lookup FallbackSecretStore::lookup() {
  Lookup found = primary_->lookup();
  switch (found.kind) {
    // The keyring answers: its item, or none (a key is then made there).
    case Lookup::Kind::Found:
    case Lookup::Kind::Absent: use_fallback_ = false; return found;
    // No keyring to ask: the file, whatever it holds (a key is made in it,
    // or it cannot be read and there is no key now).
    case Lookup::Kind::Unavailable: use_fallback_ = true; return fallback_->lookup();
    case Lookup::Kind::Error: break;
  }
  // The keyring answered but gave nothing: a key the file holds stands in,
  // else there is no key now, and none is made.
  Lookup kept = fallback_->lookup();
  if (kept.kind == Lookup::Kind::Found && holds_key(kept.secret)) {
    use_fallback_ = true;
    return kept;
  }
  support::secret::wipe(kept.secret);
  use_fallback_ = true;  // nothing is stored while the keyring is in error
  return found;
}

bool FallbackSecretStore::store(std::string_view secret) {
  if (!use_fallback_) return false;
  return (*use_fallback_ ? fallback_ : primary_)->store(secret);
}

std::vector<std::string> FallbackSecretStore::other_secrets() {
  if (!use_fallback_) return {};
  Lookup other = (*use_fallback_ ? primary_ : fallback_)->lookup();
  if (other.kind != Lookup::Kind::Found) return {};
  std::vector<std::string> out;
  out.push_back(std::move(other.secret));
  return out;
}

void FallbackSecretStore::discard_set_aside() { fallback_->discard_set_aside(); }

void FallbackSecretStore::retire_others() {
  if (!use_fallback_) {
    // No key was asked for (nothing sealed): the file goes only if the
    // keyring answers now.
    Lookup kept = fallback_->lookup();
    support::secret::wipe(kept.secret);
    if (kept.kind == Lookup::Kind::Absent) return;
    Lookup found = primary_->lookup();
    support::secret::wipe(found.secret);
    if (found.kind != Lookup::Kind::Found && found.kind != Lookup::Kind::Absent) return;
  } else if (*use_fallback_) {
    return;
  }
  fallback_->remove();
}

}  // namespace velk::desktop
