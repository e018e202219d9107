#include "src/session/persistence.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/ascii.hpp"
#include "src/support/log.hpp"
#include "src/support/private_file.hpp"

namespace velk::session {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPersistenceLog = "velk::session::persistence";

constexpr std::string_view kPrefix = "session-";
constexpr std::string_view kSuffix = ".sealed";
constexpr std::size_t kMaxIdChars = 64;

// Whether the session sealed in `path` has expired whatever it holds: its
// creation came before the file's last write, so once that write is older
// than the maximum age, so is the session.
bool surely_expired(const fs::path& path, const Lifetime& lifetime, std::uint64_t now) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return false;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(fs::file_time_type::clock::to_sys(written).time_since_epoch());
  if (since_epoch.count() < 0) return true;
  const auto written_at = static_cast<std::uint64_t>(since_epoch.count());
  return written_at <= now && now - written_at >= lifetime.max_age;
}

void wipe(local_session::Key& key) { sodium_memzero(key.data(), key.size()); }

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file's time of last change, in nanoseconds since the epoch.
std::optional<std::int64_t> stamp_of(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             fs::file_time_type::clock::to_sys(written).time_since_epoch())
      .count();
}

}  // namespace

bool is_persistable_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdChars) return false;
  for (char c : id) {
    bool ok = velk_core::ascii::is_alnum(c) || c == '-';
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
  const auto ours = [](std::string_view stem) {
    return stem.starts_with(kPrefix) && is_persistable_id(stem.substr(kPrefix.size()));
  };
  // Whoever put it there may need it. Its name holds the session id, which
  // is the session cookie, so it is not said.
  if (support::private_file::remove_stale_temporaries(dir_, ours) > 0)
    velk::support::log::warn(kPersistenceLog, "fichier temporaire de session laissé en place: pas un fichier ordinaire");
}

std::optional<Persistence::Restored> Persistence::take_back(const Lifetime& lifetime, std::uint64_t now) const {
  const auto files = sealed_files();
  // Nothing to open: the key is not asked for, so the keyring is neither
  // loaded nor asked before the first session is sealed.
  if (files.empty()) {
    remove_stale_temporaries();
    key_->retire_other_keys();
    return std::nullopt;
  }
  // A keyring that is not unlocked yet must not cost the user their
  // session: without a key the files stay for a later launch.
  std::optional<local_session::Key> key = key_->key();
  if (!key) {
    velk::support::log::warn(kPersistenceLog, "session non restaurée: clé de scellement absente, fichiers gardés");
    return std::nullopt;
  }
  remove_stale_temporaries();
  // Asked once, for the first file the sealing key does not open.
  std::optional<std::vector<local_session::Key>> others;
  std::optional<Restored> newest;
  std::optional<std::int64_t> newest_stamp;
  bool opened_under_other_key = false;
  bool kept_unread = false;  // a file that may yet need any key
  const auto log = [](const std::string& line) { velk::support::log::warn(kPersistenceLog, line); };
  for (const auto& [id, path] : files) {
    local_session::Opened opened = local_session::open_sealed(path, *key);
    bool other_key = false;
    if (opened.kind == local_session::Opened::Kind::OtherKey) {
      if (!others) others = key_->other_keys();
      for (const auto& other : *others) {
        local_session::Opened again = local_session::open_sealed(path, other);
        if (again.kind == local_session::Opened::Kind::OtherKey) continue;
        opened = std::move(again);
        other_key = true;
        break;
      }
    }
    std::error_code ignored;
    switch (opened.kind) {
      case local_session::Opened::Kind::Missing: continue;
      // Something else than a file in its place is not ours to delete.
      case local_session::Opened::Kind::NotRegular:
        log("fichier de session laissé en place: " + opened.reason);
        continue;
      // The bytes could not be had, which says nothing of what they are.
      case local_session::Opened::Kind::Unreadable:
        kept_unread = true;
        log("fichier de session gardé: " + opened.reason);
        continue;
      case local_session::Opened::Kind::OtherKey:
        if (surely_expired(path, lifetime, now)) {
          fs::remove(path, ignored);
          log("fichier de session supprimé: aucune clé ne l'ouvre et il a passé l'âge maximal");
        } else {
          log("session scellée gardée: aucune clé à disposition ne l'ouvre");
        }
        continue;
      case local_session::Opened::Kind::Damaged:
        fs::remove(path, ignored);
        log("fichier de session supprimé: " + opened.reason);
        continue;
      case local_session::Opened::Kind::Session: break;
    }
    if (lifetime.remaining(*opened.session, now) == 0) {
      fs::remove(path, ignored);
      log("fichier de session supprimé: session expirée");
      continue;
    }
    opened_under_other_key = opened_under_other_key || other_key;
    // Two files are left only when the program stopped between sealing a
    // new session and deleting the previous one: the one written last wins
    // (the later sign-in when the stamps tie, as a file of a copy may).
    const auto stamp = stamp_of(path);
    if (stamp) {
      std::lock_guard guard(lock_);
      last_stamp_ = std::max(last_stamp_, *stamp);
    }
    if (newest) {
      const bool later = stamp && newest_stamp ? *stamp > *newest_stamp : false;
      const bool tie = !stamp || !newest_stamp || *stamp == *newest_stamp;
      if (!later && !(tie && opened.session->created_at > newest->session.created_at)) continue;
    }
    newest = Restored{id, std::move(*opened.session)};
    newest_stamp = stamp;
  }
  wipe(*key);
  if (others) {
    for (auto& other : *others) wipe(other);
  }
  // When another key opened a live session, the one coming back is sealed
  // again under the sealing key now, which deletes every other file: then
  // nothing is left that only the other keys open, and they can go.
  bool resealed = false;
  if (newest && opened_under_other_key) {
    std::lock_guard guard(lock_);
    resealed = save_locked(newest->id, newest->session);
  }
  if (!kept_unread && (!opened_under_other_key || resealed)) key_->retire_other_keys();
  return newest;
}

bool Persistence::is_forgotten(std::string_view id) const { return forgotten_.contains(std::string(id)); }

bool Persistence::save_locked(std::string_view id, const UserSession& session) const {
  // The new file first: a stop between the two steps leaves both sessions on
  // disk, never neither (the restore then takes the one written last, by
  // its stamp: later than every file written or found before, whatever the
  // clock's steps).
  const std::int64_t stamp = std::max(now_ns(), last_stamp_ + 1);
  auto sealed = local_session::seal_session(file_for(id), session, *key_, stamp);
  if (sealed) {
    last_stamp_ = stamp;
  } else {
    velk::support::log::warn(kPersistenceLog, "session non persistée: " + sealed.error().text());
  }
  for (const auto& [other, path] : sealed_files()) {
    if (other == id) continue;
    // Only files: a directory or FIFO under such a name is not ours.
    std::error_code ignored;
    if (fs::symlink_status(path, ignored).type() != fs::file_type::regular) continue;
    fs::remove(path, ignored);
  }
  if (sealed) key_->session_sealed();
  return sealed.ok();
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
