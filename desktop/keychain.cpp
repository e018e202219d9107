#include "desktop/keychain.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "src/support/secret.hpp"

namespace velk::desktop {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

std::optional<local_session::Key> key_from_hex(std::string_view text) {
  local_session::Key key;
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      sodium_memzero(key.data(), key.size());
      return std::nullopt;
    }
    key[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

KeychainKey::KeychainKey(std::unique_ptr<SecretStore> store) : store_(std::move(store)) {}

std::optional<local_session::Key> KeychainKey::key() const {
  // Held across the store's calls: concurrent callers wait for one lookup
  // and then share its key.
  std::lock_guard guard(lock_);
  if (key_) return key_;
  SecretStore::Lookup found = store_->lookup();
  if (found.kind == SecretStore::Lookup::Kind::Error) return std::nullopt;
  if (found.kind == SecretStore::Lookup::Kind::Found) {
    auto key = key_from_hex(found.secret);
    secret::wipe(found.secret);
    if (key) {
      key_ = key;
      return key;
    }
    // A stored value that cannot be a key opens nothing: replace it.
  }
  local_session::Key fresh;
  randombytes_buf(fresh.data(), fresh.size());
  std::string hex = to_hex(fresh.data(), fresh.size());
  const bool stored = store_->store(hex);
  secret::wipe(hex);
  if (!stored) {
    sodium_memzero(fresh.data(), fresh.size());
    return std::nullopt;
  }
  key_ = fresh;
  return fresh;
}

FileSecretStore::FileSecretStore(fs::path path) : path_(std::move(path)) {}

SecretStore::Lookup FileSecretStore::lookup() {
  std::error_code ec;
  const auto status = fs::status(path_, ec);
  if (status.type() == fs::file_type::not_found) return {Lookup::Kind::Absent, {}};
  if (ec || status.type() != fs::file_type::regular) return {Lookup::Kind::Error, {}};
  std::ifstream in(path_, std::ios::binary);
  if (!in) return {Lookup::Kind::Error, {}};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) {
    secret::wipe(text);
    return {Lookup::Kind::Error, {}};
  }
  return {Lookup::Kind::Found, std::move(text)};
}

bool FileSecretStore::store(std::string_view secret) {
  std::error_code ec;
  const fs::path dir = path_.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return false;
    ::chmod(dir.c_str(), 0700);
  }
  // Written beside the target and moved over it, so that a crash never
  // leaves half a key behind.
  const fs::path tmp = fs::path(path_).concat(".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < secret.size()) {
    const ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written = done == secret.size() && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, path_, ec);
  if (!ec) return true;
  fs::remove(tmp, ec);
  return false;
}

FallbackSecretStore::FallbackSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

SecretStore::Lookup FallbackSecretStore::lookup() {
  Lookup found = primary_->lookup();
  if (found.kind == Lookup::Kind::Found) {
    use_fallback_ = false;
    return found;
  }
  if (found.kind == Lookup::Kind::Error) {
    use_fallback_ = true;
    return fallback_->lookup();
  }
  Lookup kept = fallback_->lookup();
  use_fallback_ = kept.kind == Lookup::Kind::Found;
  if (use_fallback_) return kept;
  return found;
}

bool FallbackSecretStore::store(std::string_view secret) {
  return (use_fallback_ ? fallback_ : primary_)->store(secret);
}

}  // namespace velk::desktop
