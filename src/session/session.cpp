#include "src/session/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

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

constexpr std::string_view kSessionLog = "velk::session";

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

// The restore at launch, as those who wait for it see it: once it has
// ended, one flag read; before, a wait on a channel that nobody sends on and
// that the restore closes when it ends, which wakes every waiter at once
// (the channel may be used from any thread).
struct SessionStore::Restoring {
  explicit Restoring(const asio::any_io_executor& executor) : ended(executor) {}

  asio::awaitable<void> wait() {
    if (over.load(std::memory_order_acquire)) co_return;
    boost::system::error_code closed;
    auto waiting = ended.async_receive(asio::redirect_error(asio::use_awaitable, closed));
    co_await std::move(waiting);
  }
  void end() {
    over.store(true, std::memory_order_release);
    ended.close();
  }

  std::atomic<bool> over{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

struct SessionStore::Ops {
  // Every signed-in request reads its record here: while the stored text
  // stays the same, the record decoded from it is copied rather than read
  // from JSON again (the cookie set inside is shared copy-on-write).
  static asio::awaitable<std::optional<UserSession>> get(cache::Cache cache, std::string key) {
    auto read = cache.get_shared<UserSession>(std::move(key));
    const std::shared_ptr<const UserSession> stored = co_await std::move(read);
    if (!stored) co_return std::nullopt;
    // The reader's own copy: what it changes reaches neither the store nor
    // the next reader.
    co_return std::optional<UserSession>(*stored);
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

namespace {

// `operation` after the wait for the restore at launch. The operation's own
// frame is made (with its copy of the store) but does not start before.
template <class Restoring, class T>
asio::awaitable<T> after_restore(std::shared_ptr<Restoring> restoring, asio::awaitable<T> operation) {
  auto waiting = restoring->wait();
  co_await std::move(waiting);
  co_return co_await std::move(operation);
}

template <class Restoring>
asio::awaitable<void> after_restore(std::shared_ptr<Restoring> restoring, asio::awaitable<void> operation) {
  auto waiting = restoring->wait();
  co_await std::move(waiting);
  co_await std::move(operation);
}

// `operation` once the restore at launch has ended: the operation itself,
// with no frame around it, when there is none or it has ended (every read
// and write after the launch), else after the wait.
template <class Restoring, class T>
asio::awaitable<T> after(std::shared_ptr<Restoring> restoring, asio::awaitable<T> operation) {
  if (!restoring || restoring->over.load(std::memory_order_acquire)) return operation;
  return after_restore(std::move(restoring), std::move(operation));
}

}  // namespace

asio::awaitable<std::optional<UserSession>> SessionStore::get(std::string id) const {
  return after(restoring_, Ops::get(cache_, key_of(id)));
}
asio::awaitable<void> SessionStore::set(std::string id, UserSession session) const {
  return after(restoring_, Ops::set(*this, std::move(id), std::move(session)));
}
asio::awaitable<void> SessionStore::update(std::string id, UserSession session) const {
  return after(restoring_, Ops::update(*this, std::move(id), std::move(session)));
}
asio::awaitable<std::optional<std::uint64_t>> SessionStore::slide(std::string id, UserSession session) const {
  return after(restoring_, Ops::slide(*this, std::move(id), std::move(session)));
}
asio::awaitable<void> SessionStore::del(std::string id) const {
  return after(restoring_, Ops::del(*this, std::move(id)));
}
asio::awaitable<std::optional<std::string>> SessionStore::restore() const { return Ops::restore(*this); }
asio::awaitable<void> SessionStore::restored() const {
  if (!restoring_) co_return;
  auto waiting = restoring_->wait();
  co_await std::move(waiting);
}

SessionStore SessionStore::with_persistence(std::filesystem::path dir,
                                            std::shared_ptr<const local_session::KeyProvider> key) && {
  persistence_ = std::make_shared<Persistence>(std::move(dir), std::move(key));
  return std::move(*this);
}

namespace {

// The restore at launch, then the end of the wait. Whatever happens in it
// (its file work already turns a throw into "nothing restored"), the
// waiters go on: at worst without the session.
template <class Restoring>
asio::awaitable<void> restore_then_release(SessionStore store, std::shared_ptr<Restoring> restoring) {
  try {
    auto restoring_files = store.restore();
    std::optional<std::string> restored = co_await std::move(restoring_files);
    if (restored) velk::support::log::info(kSessionLog, "session restaurée");
  } catch (...) {
  }
  restoring->end();
}

}  // namespace

SessionStore open_persistent(SessionStore store, std::filesystem::path dir,
                             std::shared_ptr<const local_session::KeyProvider> key, asio::io_context& io) {
  SessionStore persistent = std::move(store).with_persistence(std::move(dir), std::move(key));
  auto restoring = std::make_shared<SessionStore::Restoring>(io.get_executor());
  persistent.restoring_ = restoring;
  asio::co_spawn(io, restore_then_release(persistent, restoring), asio::detached);
  return persistent;
}

}  // namespace velk::session
