#include "src/session/session.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>

#include "src/session/persistence.hpp"
#include "src/session/local_session.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"

namespace velk::session {

namespace asio = boost::asio;

std::uint64_t unix_now() {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

namespace {

// Seconds since creation; 0 for a record without a creation time or one
// created later than now.
std::uint64_t elapsed_since(std::uint64_t created_at, std::uint64_t now) {
  return created_at >= 1 && created_at <= now ? now - created_at : 0;
}

std::string key_of(std::string_view id) { return std::string(kSessionKeyPrefix) + std::string(id); }

}  // namespace

std::uint64_t Lifetime::remaining(const UserSession& session, std::uint64_t now) const {
  std::uint64_t elapsed = elapsed_since(session.created_at, now);
  if (elapsed >= max_age) return 0;
  return std::min(max_age - elapsed, ttl);
}

SessionStore::SessionStore(cache::Cache cache, Lifetime lifetime, WallClock clock)
    : cache_(std::move(cache)), lifetime_(lifetime), clock_(std::move(clock)) {}

struct SessionStore::Ops {
  static asio::awaitable<std::optional<UserSession>> get(SessionStore self, std::string id) {
    auto read = self.cache_.get<UserSession>(key_of(id));
    co_return co_await std::move(read);
  }

  static asio::awaitable<void> set(SessionStore self, std::string id, UserSession session) {
    const std::uint64_t ttl = std::max<std::uint64_t>(self.lifetime_.remaining(session, self.clock_()), 1);
    auto write = self.cache_.set(key_of(id), session, ttl);
    co_await std::move(write);
    if (!self.persistence_) co_return;
    auto sealing = save(self.persistence_, std::move(id), std::move(session));
    co_await std::move(sealing);
  }

  static asio::awaitable<void> update(SessionStore self, std::string id, UserSession session) {
    std::string key = key_of(id);
    auto write = self.cache_.set_existing(key, session);
    co_await std::move(write);
    if (!self.persistence_) co_return;
    auto probe = self.cache_.exists(key);
    const bool live = co_await std::move(probe);
    if (!live) co_return;
    auto sealing = save_existing(self.persistence_, std::move(id), std::move(session));
    co_await std::move(sealing);
  }

  static asio::awaitable<std::optional<std::uint64_t>> slide(SessionStore self, std::string id, UserSession session) {
    const std::uint64_t now = self.clock_();
    const std::uint64_t start = session.created_at >= 1 && session.created_at <= now ? session.created_at : now;
    const std::uint64_t elapsed = now - start;
    if (elapsed >= self.lifetime_.max_age) co_return std::nullopt;
    const std::uint64_t ttl = std::min(self.lifetime_.max_age - elapsed, self.lifetime_.ttl);
    session.created_at = start;

    std::string key = key_of(id);
    auto write = self.cache_.set_existing_with_ttl(key, session, ttl);
    co_await std::move(write);
    if (self.persistence_) {
      auto probe = self.cache_.exists(key);
      const bool live = co_await std::move(probe);
      if (live) {
        auto sealing = save_existing(self.persistence_, std::move(id), std::move(session));
        co_await std::move(sealing);
      }
    }
    co_return ttl;
  }

  static asio::awaitable<void> del(SessionStore self, std::string id) {
    auto remove = self.cache_.del(key_of(id));
    co_await std::move(remove);
    if (!self.persistence_) co_return;
    auto forgetting = on_files(self.persistence_, [id = std::move(id)](Persistence& p) {
      p.forget(id);
      return true;
    }, false);
    co_await std::move(forgetting);
  }

  static asio::awaitable<std::optional<std::string>> restore(SessionStore self) {
    if (!self.persistence_) co_return std::nullopt;
    auto scan = on_files(self.persistence_, [lifetime = self.lifetime_, now = self.clock_()](Persistence& p) {
      return p.take_back(lifetime, now);
    }, std::optional<Persistence::Restored>{});
    std::optional<Persistence::Restored> back = co_await std::move(scan);
    if (!back) co_return std::nullopt;
    // Sealing it again deletes every other file.
    auto put_back = set(self, back->id, std::move(back->session));
    co_await std::move(put_back);
    co_return std::move(back->id);
  }

  // `work(persistence)` on the persistence's queue of the blocking-work
  // pool, awaited: file writes never hold the event loop, and they land in
  // the order they were asked for.
  template <class F, class R = std::invoke_result_t<F&, Persistence&>>
  static asio::awaitable<R> on_files(std::shared_ptr<Persistence> files, F work, R failed = R{}) {
    auto done = support::blocking::run_on(
        files->queue(), [files, work = std::move(work)]() mutable { return work(*files); }, std::move(failed));
    co_return co_await std::move(done);
  }
  static asio::awaitable<void> save(std::shared_ptr<Persistence> files, std::string id, UserSession session) {
    auto done = on_files(std::move(files), [id = std::move(id), session = std::move(session)](Persistence& p) {
      p.save(id, session);
      return true;
    }, false);
    co_await std::move(done);
  }
  static asio::awaitable<void> save_existing(std::shared_ptr<Persistence> files, std::string id,
                                            UserSession session) {
    auto done = on_files(std::move(files), [id = std::move(id), session = std::move(session)](Persistence& p) {
      p.save_existing(id, session);
      return true;
    }, false);
    co_await std::move(done);
  }
};

asio::awaitable<std::optional<UserSession>> SessionStore::get(std::string id) const {
  return Ops::get(*this, std::move(id));
}
asio::awaitable<void> SessionStore::set(std::string id, UserSession session) const {
  return Ops::set(*this, std::move(id), std::move(session));
}
asio::awaitable<void> SessionStore::update(std::string id, UserSession session) const {
  return Ops::update(*this, std::move(id), std::move(session));
}
asio::awaitable<std::optional<std::uint64_t>> SessionStore::slide(std::string id, UserSession session) const {
  return Ops::slide(*this, std::move(id), std::move(session));
}
asio::awaitable<void> SessionStore::del(std::string id) const { return Ops::del(*this, std::move(id)); }
asio::awaitable<std::optional<std::string>> SessionStore::restore() const { return Ops::restore(*this); }

SessionStore SessionStore::with_persistence(std::filesystem::path dir,
                                            std::shared_ptr<const local_session::KeyProvider> key) && {
  persistence_ = std::make_shared<Persistence>(std::move(dir), std::move(key));
  return std::move(*this);
}

asio::awaitable<SessionStore> open_persistent(SessionStore store, std::filesystem::path dir,
                                              std::shared_ptr<const local_session::KeyProvider> key) {
  SessionStore persistent = std::move(store).with_persistence(std::move(dir), std::move(key));
  auto restoring = persistent.restore();
  std::optional<std::string> restored = co_await std::move(restoring);
  if (restored) velk::support::log::info("session", "session restaurée");
  co_return persistent;
}

}  // namespace velk::session
