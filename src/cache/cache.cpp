#include "src/cache/cache.hpp"

#include <limits>

#include "src/cache/scope.hpp"
#include "src/log.hpp"

namespace velk::cache {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogModule = "velk::cache";

// Lifetimes arrive as unsigned seconds; one beyond the signed range still
// means "very long" (the store turns it into a year), never "already gone".
mem::Lifetime lifetime_of(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<mem::Lifetime::rep>::max());
  return mem::Lifetime(static_cast<mem::Lifetime::rep>(seconds > kMax ? kMax : seconds));
}

}  // namespace

struct RawConnection {};

struct Cache::Ops {
  static asio::awaitable<void> set_local(Cache self, std::string key, std::string text, std::uint64_t ttl) {
    if (auto* m = self.memory()) m->strings.set(key, std::move(text), lifetime_of(ttl));
    co_return;
  }

  static asio::awaitable<std::optional<std::string>> get_raw(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->strings.get(key);
    co_return std::nullopt;
  }

  static asio::awaitable<void> del(Cache self, std::string key) {
    if (auto* m = self.memory()) {
      m->strings.del(key);
      m->collections.del(key);
    }
    co_return;
  }

  static asio::awaitable<bool> exists(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->strings.exists(key) || m->collections.exists(key);
    co_return false;
  }

  static asio::awaitable<void> touch(Cache self, std::string key, std::uint64_t ttl) {
    if (auto* m = self.memory()) {
      m->strings.expire(key, lifetime_of(ttl));
      m->collections.expire(key, lifetime_of(ttl));
    }
    co_return;
  }

  static asio::awaitable<bool> try_lock(Cache self, std::string key, std::uint64_t ttl) {
    if (auto* m = self.memory()) co_return m->strings.set_nx(key, "1", lifetime_of(ttl));
    co_return false;
  }

  static asio::awaitable<bool> try_shared_lock(Cache self, std::string key, std::uint64_t ttl) {
    if (!self.remote_) co_return true;
    auto task = self.remote_->lock(std::move(key), ttl);
    auto outcome = co_await std::move(task);
    // A service that cannot be reached is no other holder: treating it as
    // one would stop every installation's work while the service is down.
    co_return outcome != remote::LockOutcome::Held;
  }

  static asio::awaitable<std::uint64_t> incr_with_ttl(Cache self, std::string key, std::uint64_t ttl) {
    if (auto* m = self.memory()) {
      std::int64_t v = m->strings.incr(key, lifetime_of(ttl));
      co_return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    co_return 0;
  }

  static asio::awaitable<std::int64_t> incr_by(Cache self, std::string key, std::int64_t delta) {
    if (auto* m = self.memory()) co_return m->strings.incr_by(key, delta);
    co_return 0;
  }

  static asio::awaitable<void> set_add(Cache self, std::string key, std::string member) {
    if (auto* m = self.memory()) m->collections.sadd(key, std::move(member));
    co_return;
  }

  static asio::awaitable<void> set_add_many(Cache self, std::string key, std::vector<std::string> members,
                                            std::uint64_t ttl) {
    if (members.empty()) co_return;
    if (auto* m = self.memory()) m->collections.sadd_many(key, members, lifetime_of(ttl));
    co_return;
  }

  static asio::awaitable<void> set_remove(Cache self, std::string key, std::string member) {
    if (auto* m = self.memory()) m->collections.srem(key, member);
    co_return;
  }

  static asio::awaitable<std::vector<std::string>> set_members(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.smembers(key);
    co_return std::vector<std::string>{};
  }

  static asio::awaitable<bool> set_is_member(Cache self, std::string key, std::string member) {
    if (auto* m = self.memory()) co_return m->collections.sismember(key, member);
    co_return false;
  }

  static asio::awaitable<void> add_to_sorted(Cache self, std::string key, std::string member, std::int64_t score) {
    if (auto* m = self.memory()) m->collections.zadd(key, std::move(member), score);
    co_return;
  }

  static asio::awaitable<std::vector<std::string>> sorted_members(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.zrevrange_all(key);
    co_return std::vector<std::string>{};
  }

  static asio::awaitable<void> hset(Cache self, std::string key, std::string field, std::string value) {
    if (auto* m = self.memory()) m->collections.hset(key, field, std::move(value));
    co_return;
  }

  static asio::awaitable<void> hset_with_ttl(Cache self, std::string key, std::string field, std::string value,
                                             std::uint64_t ttl) {
    if (auto* m = self.memory()) m->collections.hset_ttl(key, field, std::move(value), lifetime_of(ttl));
    co_return;
  }

  static asio::awaitable<std::uint64_t> hlen(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.hlen(key);
    co_return 0;
  }

  static asio::awaitable<std::vector<std::pair<std::string, std::string>>> hgetall(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.hgetall(key);
    co_return std::vector<std::pair<std::string, std::string>>{};
  }

  static asio::awaitable<void> hincrby(Cache self, std::string key, std::string field, std::int64_t delta,
                                       std::uint64_t ttl) {
    if (auto* m = self.memory()) m->collections.hincrby(key, field, delta, lifetime_of(ttl));
    co_return;
  }

  static asio::awaitable<void> hdel(Cache self, std::string key, std::string field) {
    if (auto* m = self.memory()) m->collections.hdel(key, field);
    co_return;
  }

  static asio::awaitable<std::vector<std::string>> list_drain(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.list_drain(key);
    co_return std::vector<std::string>{};
  }
};

Cache Cache::in_memory(std::shared_ptr<const mem::Clock> clock) {
  return Cache(Memory{std::make_shared<mem::MemStore>(std::move(clock))}, nullptr);
}

Cache Cache::in_memory_with_remote(remote::RemoteCache remote, std::shared_ptr<const mem::Clock> clock) {
  return Cache(Memory{std::make_shared<mem::MemStore>(std::move(clock))},
               std::make_shared<const remote::RemoteCache>(std::move(remote)));
}

mem::MemStore* Cache::memory() const {
  const auto* m = std::get_if<Memory>(&backend_);
  return m ? m->store.get() : nullptr;
}

const remote::RemoteCache* Cache::shared_remote(std::string_view key) const {
  if (!remote_ || scope::cache_scope(key) != scope::CacheScope::Shared) return nullptr;
  return remote_.get();
}

velk_core::Result<std::shared_ptr<RawConnection>, std::string> Cache::raw_conn() const {
  return velk_core::err(std::string("not implemented: raw_conn unsupported in memory backend"));
}

void Cache::warn_unreadable(const std::string& key, const std::string& error) {
  log::warn(kLogModule, "cache: stored value could not be read back", {{"key", key}, {"error", error}});
}

asio::awaitable<void> Cache::fill_local(Cache self, std::string key, std::string text) {
  // Only into an empty slot: a local write made while the remote request
  // was under way is newer than what the remote held.
  if (auto* m = self.memory()) m->strings.set_nx(key, std::move(text), lifetime_of(kRemoteFillTtlSeconds));
  co_return;
}

asio::awaitable<void> Cache::set_json(Cache self, std::string key, std::optional<std::string> text,
                                      std::uint64_t ttl_seconds) {
  if (!text) co_return;
  const remote::RemoteCache* remote = self.shared_remote(key);
  auto local = Ops::set_local(self, key, remote ? *text : std::move(*text), ttl_seconds);
  co_await std::move(local);
  if (remote) {
    auto shared = remote->set(std::move(key), std::move(*text), ttl_seconds);
    co_await std::move(shared);
  }
}

asio::awaitable<void> Cache::rewrite(Cache self, std::string key, std::optional<std::string> text,
                                     std::optional<std::uint64_t> ttl_seconds) {
  if (!text) co_return;
  std::optional<mem::Lifetime> lifetime;
  if (ttl_seconds) lifetime = lifetime_of(*ttl_seconds);
  if (auto* m = self.memory()) m->strings.set_if_present(key, std::move(*text), lifetime);
  co_return;
}

// --- the non-template operations: each hands a copy of the handle over ------

asio::awaitable<void> Cache::set_local(std::string key, std::string text, std::uint64_t ttl_seconds) const {
  return Ops::set_local(*this, std::move(key), std::move(text), ttl_seconds);
}
asio::awaitable<std::optional<std::string>> Cache::get_raw(std::string key) const {
  return Ops::get_raw(*this, std::move(key));
}
asio::awaitable<void> Cache::del(std::string key) const { return Ops::del(*this, std::move(key)); }
asio::awaitable<bool> Cache::exists(std::string key) const { return Ops::exists(*this, std::move(key)); }
asio::awaitable<void> Cache::touch(std::string key, std::uint64_t ttl_seconds) const {
  return Ops::touch(*this, std::move(key), ttl_seconds);
}
asio::awaitable<bool> Cache::try_lock(std::string key, std::uint64_t ttl_seconds) const {
  return Ops::try_lock(*this, std::move(key), ttl_seconds);
}
asio::awaitable<bool> Cache::try_shared_lock(std::string key, std::uint64_t ttl_seconds) const {
  return Ops::try_shared_lock(*this, std::move(key), ttl_seconds);
}
asio::awaitable<std::uint64_t> Cache::incr_with_ttl(std::string key, std::uint64_t ttl_seconds) const {
  return Ops::incr_with_ttl(*this, std::move(key), ttl_seconds);
}
asio::awaitable<std::int64_t> Cache::incr_by(std::string key, std::int64_t delta) const {
  return Ops::incr_by(*this, std::move(key), delta);
}
asio::awaitable<void> Cache::set_add(std::string key, std::string member) const {
  return Ops::set_add(*this, std::move(key), std::move(member));
}
asio::awaitable<void> Cache::set_add_many(std::string key, std::vector<std::string> members,
                                          std::uint64_t ttl_seconds) const {
  return Ops::set_add_many(*this, std::move(key), std::move(members), ttl_seconds);
}
asio::awaitable<void> Cache::set_remove(std::string key, std::string member) const {
  return Ops::set_remove(*this, std::move(key), std::move(member));
}
asio::awaitable<std::vector<std::string>> Cache::set_members(std::string key) const {
  return Ops::set_members(*this, std::move(key));
}
asio::awaitable<bool> Cache::set_is_member(std::string key, std::string member) const {
  return Ops::set_is_member(*this, std::move(key), std::move(member));
}
asio::awaitable<void> Cache::add_to_sorted(std::string key, std::string member, std::int64_t score) const {
  return Ops::add_to_sorted(*this, std::move(key), std::move(member), score);
}
asio::awaitable<std::vector<std::string>> Cache::sorted_members(std::string key) const {
  return Ops::sorted_members(*this, std::move(key));
}
asio::awaitable<void> Cache::hset(std::string key, std::string field, std::string value) const {
  return Ops::hset(*this, std::move(key), std::move(field), std::move(value));
}
asio::awaitable<void> Cache::hset_with_ttl(std::string key, std::string field, std::string value,
                                           std::uint64_t ttl_seconds) const {
  return Ops::hset_with_ttl(*this, std::move(key), std::move(field), std::move(value), ttl_seconds);
}
asio::awaitable<std::uint64_t> Cache::hlen(std::string key) const { return Ops::hlen(*this, std::move(key)); }
asio::awaitable<std::vector<std::pair<std::string, std::string>>> Cache::hgetall(std::string key) const {
  return Ops::hgetall(*this, std::move(key));
}
asio::awaitable<void> Cache::hincrby(std::string key, std::string field, std::int64_t delta,
                                     std::uint64_t ttl_seconds) const {
  return Ops::hincrby(*this, std::move(key), std::move(field), delta, ttl_seconds);
}
asio::awaitable<void> Cache::hdel(std::string key, std::string field) const {
  return Ops::hdel(*this, std::move(key), std::move(field));
}
asio::awaitable<std::vector<std::string>> Cache::list_drain(std::string key) const {
  return Ops::list_drain(*this, std::move(key));
}

}  // namespace velk::cache
