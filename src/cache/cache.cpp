/*
 * Runs the cache's key/value operations against the backend a handle carries, an in-process store
 * or a Redis connection, and turns Redis failures into neutral results. A public method mostly
 * copies the handle into a static coroutine in Ops, which asks memory() and then redis_conn(); the
 * backend is a variant, so just one of them gives a pointer. Commands whose reply does not matter
 * go through send, while integer_of and texts_of read the replies that do. The header's templates
 * enter at set_json, rewrite and fill_local with JSON text already made. All copies of a handle
 * share one DecodedValues table, and set_local, del and rewrite drop a key from it before they
 * change the stored text.
 */
#include "src/cache/cache.hpp"

#include <limits>

#include "src/cache/scope.hpp"
#include "src/support/log.hpp"

namespace velk::cache {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "velk::cache";

// Lifetimes arrive as unsigned seconds; one beyond the signed range still
// means "very long" (the store turns it into a year), never "already gone".
mem::Lifetime lifetime_of(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<mem::Lifetime::rep>::max());
  return mem::Lifetime(static_cast<mem::Lifetime::rep>(seconds > kMax ? kMax : seconds));
}

using redis::Reply;

// Lifetimes as Redis takes them. Redis refuses one whose end in milliseconds
// overflows; such a lifetime means "very long" here, as in memory, not an
// error that would leave nothing written.
std::string ttl_text(std::uint64_t seconds) {
  // At this limit the lifetime is 10^15 milliseconds, far below the signed 64-bit maximum of about
  // 9.2 * 10^18, so adding the current time cannot overflow. Exactly 1'000'000'000'000 is sent as
  // given; one second more is replaced by the fallback lifetime.
  constexpr std::uint64_t kRedisLongestTtlSeconds = 1'000'000'000'000;
  return std::to_string(seconds > kRedisLongestTtlSeconds ? static_cast<std::uint64_t>(mem::kFallbackLifetimeSeconds)
                                                          : seconds);
}

// A failed command and a reply of another kind both read as 0, so callers cannot tell a failure
// from a real zero.
std::int64_t integer_of(const redis::Outcome& o) { return o && o->kind == Reply::Kind::Integer ? o->integer : 0; }

// Items that are not text are skipped, so the result can be shorter than the reply. A reply
// without items, such as nil, gives an empty list.
std::vector<std::string> texts_of(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items) {
    if (item.kind == Reply::Kind::Text) out.push_back(item.text);
  }
  return out;
}

std::vector<std::string> texts_of(const redis::Outcome& o) {
  if (!o) return {};
  return texts_of(*o);
}

// Sends a command whose reply nobody looks at; failures are dropped.
asio::awaitable<void> send(std::shared_ptr<redis::Connection> r, redis::Args args) {
  // The connection pointer is a by-value parameter and so lives in this coroutine's frame: the
  // connection stays alive until the reply is in, even if the last Cache handle goes meanwhile.
  auto task = r->command(std::move(args));
  auto ignored = co_await std::move(task);
  (void)ignored;
}

}  // namespace

// There is one entry per key, so a key read as two types in turn never matches here and is decoded
// again each time. A mismatch leaves the old entry where it is; the keep that follows a successful
// decode replaces it.
std::shared_ptr<const void> DecodedValues::find(const std::string& key, std::type_index type, std::string_view text,
                                                std::uint64_t written) {
  // get_shared_typed calls this from inside the memory store's look_at callback, so code holding
  // mutex_ must not call back into the store, or the two locks could be taken in opposite orders.
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.type != type) return nullptr;
  Entry& entry = found->second;
  // With an entry marked 7, a read marked 7 skips the comparison; a read marked 9 compares the
  // texts and, if they are equal, moves the entry to 9. A mark of 0 proves nothing and so forces
  // the comparison, even against an entry that is itself marked 0.
  if (written == 0 || entry.written != written) {
    if (entry.text != text) return nullptr;
    // The same text written again: its new mark spares the next comparison.
    entry.written = written;
  }
  // reads_ grows on every hit and every keep, under the lock, so no two entries share a last_read
  // and the smallest one is the least recently used.
  entry.last_read = ++reads_;
  return entry.value;
}

void DecodedValues::keep(const std::string& key, std::type_index type, std::string text,
                         std::shared_ptr<const void> value, std::uint64_t written) {
  std::lock_guard lock(mutex_);
  // Replacing a key's own entry does not grow the map, so only a new key evicts. With 128 entries
  // held, a 129th key scans them all, erases the one with the smallest last_read and takes its
  // place, which keeps the size at 128 or below.
  if (!entries_.contains(key) && entries_.size() >= kMostDecodedValues) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_read < oldest->second.last_read) oldest = it;
    }
    entries_.erase(oldest);
  }
  // Type, text, value and mark are replaced together, so an entry never pairs a value with a text
  // it was not decoded from. Readers still holding the previous value keep it alive through their
  // own shared_ptr.
  entries_.insert_or_assign(key, Entry{type, std::move(text), std::move(value), ++reads_, written});
}

void DecodedValues::forget(const std::string& key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

// Parameters are taken by value because a coroutine outlives the call that made it; the copied
// handle keeps the store, the connection and the remote client alive across each co_await. Several
// methods move the same argument in both the memory and the Redis branch, which works only because
// one handle never enters both.
struct Cache::Ops {
  static asio::awaitable<void> set_local(Cache self, std::string key, std::string text, std::uint64_t ttl) {
    // This frees memory rather than preventing stale reads: an entry left behind would fail the
    // text comparison in find once the new text is stored.
    self.decoded_->forget(key);
    if (auto* m = self.memory()) m->strings.set(key, std::move(text), lifetime_of(ttl));
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"SETEX", std::move(key), ttl_text(ttl), std::move(text)});
      co_await std::move(task);
    }
  }

  // In memory (Redis reads go straight to the connection).
  static asio::awaitable<std::optional<std::string>> get_raw(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->strings.get(key);
    co_return std::nullopt;
  }

  static asio::awaitable<void> del(Cache self, std::string key) {
    self.decoded_->forget(key);
    if (auto* m = self.memory()) {
      // In memory, texts and collections are separate stores, and one key may be present in both,
      // so both are told. Redis has a single key space, where one DEL removes a value of any type.
      m->strings.del(key);
      m->collections.del(key);
    }
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"DEL", std::move(key)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<bool> exists(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->strings.exists(key) || m->collections.exists(key);
    if (auto r = self.redis_conn()) {
      auto task = r->command({"EXISTS", std::move(key)});
      auto reply = co_await std::move(task);
      // EXISTS answers 1 or 0 for a single key; a failed command reads as 0 and so as absent.
      co_return integer_of(reply) > 0;
    }
    co_return false;
  }

  static asio::awaitable<void> touch(Cache self, std::string key, std::uint64_t ttl) {
    if (auto* m = self.memory()) {
      // The key may live in either store, so both get the new lifetime; on Redis, EXPIRE works on
      // any type of value.
      m->strings.expire(key, lifetime_of(ttl));
      m->collections.expire(key, lifetime_of(ttl));
    }
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"EXPIRE", std::move(key), ttl_text(ttl)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<bool> try_lock(Cache self, std::string key, std::uint64_t ttl) {
    if (auto* m = self.memory()) co_return m->strings.set_nx(key, "1", lifetime_of(ttl));
    if (auto r = self.redis_conn()) {
      // NX and EX travel in one SET, so the lock cannot come into being without its expiry, as it
      // could if the caller died between two commands.
      auto task = r->command({"SET", std::move(key), "1", "NX", "EX", ttl_text(ttl)});
      auto reply = co_await std::move(task);
      // Redis answers OK when it created the key and nil when the key was already there. A failed
      // command also gives false, so an unreachable Redis means the lock is not taken, the reverse
      // of try_shared_lock.
      co_return reply && reply->kind == Reply::Kind::Status && reply->text == "OK";
    }
    co_return false;
  }

  static asio::awaitable<bool> try_shared_lock(Cache self, std::string key, std::uint64_t ttl) {
    if (!self.remote_) co_return true;
    // The key goes to the remote whatever its scope, since shared_remote is not consulted here,
    // and the local backend plays no part in this lock.
    auto task = self.remote_->lock(std::move(key), ttl);
    auto outcome = co_await std::move(task);
    // A service that cannot be reached is no other holder: treating it as
    // one would stop every installation's work while the service is down.
    co_return outcome != remote::LockOutcome::Held;
  }

  static asio::awaitable<std::uint64_t> incr_with_ttl(Cache self, std::string key, std::uint64_t ttl) {
    std::int64_t v = 0;
    if (auto* m = self.memory()) v = m->strings.incr(key, lifetime_of(ttl));
    if (auto r = self.redis_conn()) {
      // With a ttl of 60, the first call gets 1 and starts the 60 seconds; the second gets 2 and
      // leaves the expiry alone. A separate INCR and EXPIRE could leave a counter that never
      // expires if the second command were lost.
      auto task = r->eval_script(std::string(kCounterScript), std::string(kCounterScriptSha1), {std::move(key)},
                                 {ttl_text(ttl)});
      auto reply = co_await std::move(task);
      v = integer_of(reply);
    }
    // Converting -1 directly would give 18446744073709551615, which would look like an enormous
    // count. A failed Redis call also ends up as 0 here.
    co_return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }

  static asio::awaitable<std::int64_t> incr_by(Cache self, std::string key, std::int64_t delta) {
    if (auto* m = self.memory()) co_return m->strings.incr_by(key, delta);
    if (auto r = self.redis_conn()) {
      // INCRBY leaves an existing key's expiry as it is and creates a missing key without one, so
      // a counter that should end needs a touch or a creation through incr_with_ttl.
      auto task = r->command({"INCRBY", std::move(key), std::to_string(delta)});
      auto reply = co_await std::move(task);
      co_return integer_of(reply);
    }
    co_return 0;
  }

  static asio::awaitable<void> set_add(Cache self, std::string key, std::string member) {
    if (auto* m = self.memory()) m->collections.sadd(key, std::move(member));
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"SADD", std::move(key), std::move(member)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<void> set_add_many(Cache self, std::string key, std::vector<std::string> members,
                                            std::uint64_t ttl) {
    // Redis rejects SADD without members. Returning here also means that an empty list does not
    // renew the lifetime of a set that already exists.
    if (members.empty()) co_return;
    if (auto* m = self.memory()) m->collections.sadd_many(key, members, lifetime_of(ttl));
    if (auto r = self.redis_conn()) {
      redis::Args add{"SADD", key};
      // For two members the command becomes SADD, key, m1, m2. The strings are moved out of the
      // vector, which is not read again.
      add.insert(add.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
      auto first = send(r, std::move(add));
      co_await std::move(first);
      // EXPIRE does nothing to a missing key, so it must follow the SADD that may create the set;
      // this is also why the key is copied into the first command and moved only into the second.
      auto second = send(r, {"EXPIRE", std::move(key), ttl_text(ttl)});
      co_await std::move(second);
    }
  }

  static asio::awaitable<void> set_add_shared(Cache self, std::string key,
                                              std::shared_ptr<const std::vector<std::string>> members,
                                              std::uint64_t ttl) {
    if (members->empty()) co_return;
    // The store receives the shared pointer itself, so the strings are not copied on this path.
    if (auto* m = self.memory()) m->collections.sadd_batch(key, members, lifetime_of(ttl));
    if (self.redis_conn()) {
      // A Redis command has to own its strings, so the shared vector is copied here. The handle
      // and key can be moved because nothing below uses them.
      auto add = set_add_many(std::move(self), std::move(key), *members, ttl);
      co_await std::move(add);
    }
  }

  static asio::awaitable<void> set_remove(Cache self, std::string key, std::string member) {
    if (auto* m = self.memory()) m->collections.srem(key, member);
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"SREM", std::move(key), std::move(member)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<std::vector<std::string>> set_members(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.smembers(key);
    if (auto r = self.redis_conn()) {
      auto task = r->command({"SMEMBERS", std::move(key)});
      auto reply = co_await std::move(task);
      // Redis returns set members in no particular order, and a missing key and a failed command
      // both give an empty list.
      co_return texts_of(reply);
    }
    co_return std::vector<std::string>{};
  }

  static asio::awaitable<bool> set_is_member(Cache self, std::string key, std::string member) {
    if (auto* m = self.memory()) co_return m->collections.sismember(key, member);
    if (auto r = self.redis_conn()) {
      auto task = r->command({"SISMEMBER", std::move(key), std::move(member)});
      auto reply = co_await std::move(task);
      co_return integer_of(reply) == 1;
    }
    co_return false;
  }

  static asio::awaitable<void> add_to_sorted(Cache self, std::string key, std::string member, std::int64_t score) {
    if (auto* m = self.memory()) m->collections.zadd(key, std::move(member), score);
    if (auto r = self.redis_conn()) {
      // ZADD wants the score before the member, the opposite of zadd above. Redis holds scores as
      // doubles, so integers are exact up to 2^53.
      auto task = send(r, {"ZADD", std::move(key), std::to_string(score), std::move(member)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<void> remove_from_sorted(Cache self, std::string key, std::string member) {
    if (auto* m = self.memory()) m->collections.zrem(key, member);
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"ZREM", std::move(key), std::move(member)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<std::vector<std::string>> sorted_members(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.zrevrange_all(key);
    if (auto r = self.redis_conn()) {
      // The range 0 to -1 covers the whole set, from the first member to the last. Redis puts
      // members with equal scores in reverse lexicographic order.
      auto task = r->command({"ZREVRANGE", std::move(key), "0", "-1"});
      auto reply = co_await std::move(task);
      co_return texts_of(reply);
    }
    co_return std::vector<std::string>{};
  }

  static asio::awaitable<void> hset(Cache self, std::string key, std::string field, std::string value) {
    if (auto* m = self.memory()) m->collections.hset(key, field, std::move(value));
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"HSET", std::move(key), std::move(field), std::move(value)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<void> hset_with_ttl(Cache self, std::string key, std::string field, std::string value,
                                             std::uint64_t ttl) {
    if (auto* m = self.memory()) m->collections.hset_ttl(key, field, std::move(value), lifetime_of(ttl));
    if (auto r = self.redis_conn()) {
      // The hash must exist before EXPIRE can act on it, so the field is written first and the
      // second command waits for that reply.
      auto first = send(r, {"HSET", key, std::move(field), std::move(value)});
      co_await std::move(first);
      auto second = send(r, {"EXPIRE", std::move(key), ttl_text(ttl)});
      co_await std::move(second);
    }
  }

  static asio::awaitable<std::uint64_t> hlen(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.hlen(key);
    if (auto r = self.redis_conn()) {
      auto task = r->command({"HLEN", std::move(key)});
      auto reply = co_await std::move(task);
      std::int64_t n = integer_of(reply);
      co_return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    co_return 0;
  }

  static asio::awaitable<std::vector<std::pair<std::string, std::string>>> hgetall(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.hgetall(key);
    std::vector<std::pair<std::string, std::string>> pairs;
    if (auto r = self.redis_conn()) {
      auto task = r->command({"HGETALL", std::move(key)});
      auto reply = co_await std::move(task);
      std::vector<std::string> flat = texts_of(reply);
      // The reply alternates names and values: f1, v1, f2, v2 gives pairs at i = 0 and i = 2.
      // Testing i + 1 < size() keeps the second index in range, drops a trailing name without a
      // value, and does not wrap on an empty list as size() - 1 would.
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) pairs.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
    }
    co_return pairs;
  }

  static asio::awaitable<void> hincrby(Cache self, std::string key, std::string field, std::int64_t delta,
                                       std::uint64_t ttl) {
    if (auto* m = self.memory()) m->collections.hincrby(key, field, delta, lifetime_of(ttl));
    if (auto r = self.redis_conn()) {
      auto first = send(r, {"HINCRBY", key, std::move(field), std::to_string(delta)});
      co_await std::move(first);
      // Each call restarts the hash's lifetime, so steady use keeps it alive, unlike the fixed
      // window of incr_with_ttl.
      auto second = send(r, {"EXPIRE", std::move(key), ttl_text(ttl)});
      co_await std::move(second);
    }
  }

  static asio::awaitable<void> hdel(Cache self, std::string key, std::string field) {
    if (auto* m = self.memory()) m->collections.hdel(key, field);
    if (auto r = self.redis_conn()) {
      auto task = send(r, {"HDEL", std::move(key), std::move(field)});
      co_await std::move(task);
    }
  }

  static asio::awaitable<std::vector<std::string>> list_drain(Cache self, std::string key) {
    if (auto* m = self.memory()) co_return m->collections.list_drain(key);
    if (auto r = self.redis_conn()) {
      // One transaction, so that an item read here is gone for everyone else.
      auto task = r->transaction({{"LRANGE", key, "0", "-1"}, {"DEL", key}});
      auto replies = co_await std::move(task);
      // Replies come in command order, so front() is the LRANGE result; the count from DEL is not
      // needed. A failed transaction, or a key that holds no list, gives an empty result.
      if (replies && replies->front().kind == Reply::Kind::Array) co_return texts_of(replies->front());
    }
    co_return std::vector<std::string>{};
  }
};

Cache Cache::in_memory(std::shared_ptr<const mem::Clock> clock) {
  // Each call creates its own store, and only copies of the returned handle share it. The null
  // remote makes shared_remote return null and try_shared_lock return true at once.
  return Cache(Memory{std::make_shared<mem::MemStore>(std::move(clock))}, nullptr);
}

Cache Cache::in_memory_with_remote(remote::RemoteCache remote, std::shared_ptr<const mem::Clock> clock) {
  return Cache(Memory{std::make_shared<mem::MemStore>(std::move(clock))},
               std::make_shared<const remote::RemoteCache>(std::move(remote)));
}

Cache Cache::on_redis(std::string_view url, redis::Options options) {
  // A bad address is only logged, and a handle is still returned, so callers get no error from
  // this function. The address is left out of the message because a Redis URL can carry a
  // password.
  if (!redis::parse_url(url)) support::log::warn(kLog, "cache: the redis address is unusable");
  return Cache(Redis{std::make_shared<redis::Connection>(url, options)}, nullptr);
}

Cache Cache::on_redis_with_remote(std::string_view url, remote::RemoteCache remote, redis::Options options) {
  Cache cache = on_redis(url, options);
  // The remote is set before the handle is returned, so every copy made from it carries the same
  // client.
  cache.remote_ = std::make_shared<const remote::RemoteCache>(std::move(remote));
  return cache;
}

std::shared_ptr<redis::Connection> Cache::redis_conn() const {
  const auto* r = std::get_if<Redis>(&backend_);
  return r ? r->conn : nullptr;
}

// The pointer is borrowed from the handle's shared store and is valid only while some handle to it
// lives; the coroutines rely on their own copy for that.
mem::MemStore* Cache::memory() const {
  const auto* m = std::get_if<Memory>(&backend_);
  return m ? m->store.get() : nullptr;
}

std::shared_ptr<const mem::Clock> Cache::clock() const {
  const auto* m = memory();
  return m ? m->clock : mem::steady_clock();
}

// The result is borrowed from remote_, so a caller that uses it across a co_await must hold a
// Cache copy for that long, as set_json does with self.
const remote::RemoteCache* Cache::shared_remote(std::string_view key) const {
  if (!remote_ || scope::cache_scope(key) != scope::CacheScope::Shared) return nullptr;
  return remote_.get();
}

velk_core::Result<std::shared_ptr<RawConnection>, std::string> Cache::raw_conn() const {
  if (auto r = redis_conn()) return r;
  return velk_core::err(std::string("not implemented: raw_conn unsupported in memory backend"));
}

void Cache::warn_unreadable(const std::string& key, const std::string& error) {
  support::log::warn(kLog, "cache: stored value could not be read back", {{"key", key}, {"error", error}});
}

asio::awaitable<void> Cache::fill_local(Cache self, std::string key, std::string text) {
  // Only into an empty slot: a local write made while the remote request
  // was under way is newer than what the remote held.
  if (auto* m = self.memory()) m->strings.set_nx(key, std::move(text), lifetime_of(kRemoteFillTtlSeconds));
  if (auto r = self.redis_conn()) {
    // If the slot was filled in the meantime, NX makes Redis answer nil, which send ignores;
    // get_remote_typed then still returns the value it fetched, while the newer local one stays
    // stored.
    auto task = send(r, {"SET", std::move(key), std::move(text), "NX", "EX", ttl_text(kRemoteFillTtlSeconds)});
    co_await std::move(task);
  }
}

asio::awaitable<void> Cache::set_json(Cache self, std::string key, std::optional<std::string> text,
                                      std::uint64_t ttl_seconds) {
  // No text means write_json refused the value; whatever is stored under the key then stays as it
  // was, locally and remotely.
  if (!text) co_return;
  const remote::RemoteCache* remote = self.shared_remote(key);
  // The text is needed a second time only when a remote write follows, so it is copied in that
  // case and moved otherwise. A failed local write on Redis is dropped and does not stop the
  // remote one.
  auto local = Ops::set_local(self, key, remote ? *text : std::move(*text), ttl_seconds);
  co_await std::move(local);
  if (remote) {
    auto shared = remote->set(std::move(key), std::move(*text), ttl_seconds);
    co_await std::move(shared);
  }
}

// Only the local backend is written: even for a shared key the remote keeps its earlier value,
// unlike with set_json.
asio::awaitable<void> Cache::rewrite(Cache self, std::string key, std::optional<std::string> text,
                                     std::optional<std::uint64_t> ttl_seconds) {
  if (!text) co_return;
  self.decoded_->forget(key);
  std::optional<mem::Lifetime> lifetime;
  if (ttl_seconds) lifetime = lifetime_of(*ttl_seconds);
  if (auto* m = self.memory()) m->strings.set_if_present(key, std::move(*text), lifetime);
  if (auto r = self.redis_conn()) {
    // The command ends up as SET key text XX EX 60 for a ttl of 60, or SET key text XX KEEPTTL
    // without one. A plain SET would clear the expiry and make the value permanent, and XX stops a
    // rewrite from reviving a key that has expired or been deleted.
    redis::Args args{"SET", key, std::move(*text), "XX"};
    if (ttl_seconds) {
      args.push_back("EX");
      args.push_back(ttl_text(*ttl_seconds));
    } else {
      args.push_back("KEEPTTL");
    }
    auto task = r->command(std::move(args));
    auto reply = co_await std::move(task);
    // A nil reply is an absent key, not a failure.
    if (!reply) support::log::error(kLog, "cache write to " + key + " failed: " + reply.error());
  }
}

// --- the non-template operations: each hands a copy of the handle over ------

asio::awaitable<void> Cache::set_local(std::string key, std::string text, std::uint64_t ttl_seconds) const {
  // An asio awaitable starts suspended, so calling this alone writes nothing; the work begins when
  // the result is awaited or spawned. The same holds for the forwarding methods below.
  return Ops::set_local(*this, std::move(key), std::move(text), ttl_seconds);
}
asio::awaitable<std::optional<std::string>> Cache::get_raw(std::string key) const {
  // The read every typed get makes: on Redis, the connection's own
  // awaitable, with no frame or copy of the handle of its own.
  if (const auto* r = std::get_if<Redis>(&backend_)) return r->conn->text({"GET", key});
  return Ops::get_raw(*this, std::move(key));
}
// Only the local value goes. For a shared key the remote may still hold one, and the next typed
// get would then fetch it and store it here again for kRemoteFillTtlSeconds.
asio::awaitable<void> Cache::del(std::string key) const { return Ops::del(*this, std::move(key)); }
// The answer covers the local backend only; a shared key present just in the remote counts as
// absent.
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
asio::awaitable<void> Cache::set_add_shared(std::string key, std::shared_ptr<const std::vector<std::string>> members,
                                            std::uint64_t ttl_seconds) const {
  return Ops::set_add_shared(*this, std::move(key), std::move(members), ttl_seconds);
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
asio::awaitable<void> Cache::remove_from_sorted(std::string key, std::string member) const {
  return Ops::remove_from_sorted(*this, std::move(key), std::move(member));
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
// Once this completes, the cache no longer holds the items, so a caller that drops the result
// loses them.
asio::awaitable<std::vector<std::string>> Cache::list_drain(std::string key) const {
  return Ops::list_drain(*this, std::move(key));
}

}  // namespace velk::cache
