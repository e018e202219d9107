#include "src/session/persistence.hpp"

#include "src/support/log.hpp"

namespace velk::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "session-";
constexpr std::string_view kSuffix = ".sealed";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kMaxIdChars = 64;

}  // namespace

bool is_persistable_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdChars) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Persistence::Persistence(fs::path dir, std::shared_ptr<const local_session::KeyProvider> key)
    : dir_(std::move(dir)), key_(std::move(key)) {}

fs::path Persistence::file_for(std::string_view id) const {
  return dir_ / (std::string(kPrefix) + std::string(id) + std::string(kSuffix));
}

std::vector<std::pair<std::string, fs::path>> Persistence::sealed_files() const {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Prefix, suffix and id rule are all ASCII, so a kept name is valid UTF-8.
    if (name.size() <= kPrefix.size() + kSuffix.size()) continue;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    std::string id = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!is_persistable_id(id)) continue;
    out.emplace_back(std::move(id), it->path());
  }
  return out;
}

void Persistence::remove_stale_temporaries() const {
  std::lock_guard guard(lock_);
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() + kTempSuffix.size()) continue;
    if (!name.starts_with(kPrefix) || !name.ends_with(kTempSuffix)) continue;
    if (!is_persistable_id(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kTempSuffix.size()))) continue;
    std::error_code status_ec;
    if (!it->is_regular_file(status_ec) || it->is_symlink(status_ec)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

bool Persistence::is_forgotten(std::string_view id) const { return forgotten_.contains(std::string(id)); }

void Persistence::save_locked(std::string_view id, const UserSession& session) {
  // The new file first: a stop between the two steps leaves both sessions on
  // disk, never neither (the restore then takes the newer one).
  auto sealed = local_session::seal_session(file_for(id), session, *key_);
  if (!sealed) velk::support::log::warn("session", "session non persistée: " + sealed.error().text());
  for (const auto& [other, path] : sealed_files()) {
    if (other == id) continue;
    // Only files: a directory or FIFO under such a name is not ours.
    std::error_code ignored;
    if (fs::symlink_status(path, ignored).type() != fs::file_type::regular) continue;
    fs::remove(path, ignored);
  }
}

void Persistence::save(std::string_view id, const UserSession& session) {
  if (!is_persistable_id(id)) return;
  std::lock_guard guard(lock_);
  if (forgotten_.erase(std::string(id)) > 0) std::erase(forgotten_order_, std::string(id));
  save_locked(id, session);
}

void Persistence::save_existing(std::string_view id, const UserSession& session) {
  if (!is_persistable_id(id)) return;
  std::lock_guard guard(lock_);
  if (is_forgotten(id)) return;
  save_locked(id, session);
}

void Persistence::forget(std::string_view id) {
  if (!is_persistable_id(id)) return;
  std::lock_guard guard(lock_);
  std::string key(id);
  if (forgotten_.insert(key).second) {
    forgotten_order_.push_back(key);
    if (forgotten_order_.size() > kMaxTombstones) {
      forgotten_.erase(forgotten_order_.front());
      forgotten_order_.pop_front();
    }
  }
  std::error_code ignored;
  fs::remove(file_for(id), ignored);
}

}  // namespace velk::session
