// The collection half of the in-process cache backend: hashes, sorted sets,
// sets and lists, four independent maps under one lock. An expired
// collection is removed as soon as an operation meets it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/cache/mem/clock.hpp"

namespace velk::cache::mem::collections {

template <class V>
struct Entry {
  V value;
  std::optional<Instant> expires_at;
  // A set's last batch added whole (`sadd_batch`), held while nothing has
  // left the set since: every member of it is still there.
  std::shared_ptr<const std::vector<std::string>> batch;
};

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using Map = std::unordered_map<std::string, Entry<V>, Hash, std::equal_to<>>;

using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
using SortedSet = std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>>;
using HashValue = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
using List = std::vector<std::string>;

struct Inner {
  Map<Set> sets;
  Map<SortedSet> zsets;
  Map<HashValue> hashes;
  Map<List> lists;
};

class CollectionStore {
 public:
  explicit CollectionStore(std::shared_ptr<const Clock> clock = steady_clock());

  void del(std::string_view key);
  bool exists(std::string_view key);
  void expire(std::string_view key, Lifetime lifetime);

  void hset(std::string_view key, std::string_view field, std::string value);
  void hset_ttl(std::string_view key, std::string_view field, std::string value, Lifetime lifetime);
  void hdel(std::string_view key, std::string_view field);
  std::uint64_t hlen(std::string_view key);
  std::vector<std::pair<std::string, std::string>> hgetall(std::string_view key);
  // Adds to an integer field (saturating) and renews the whole hash's lifetime.
  void hincrby(std::string_view key, std::string_view field, std::int64_t delta, Lifetime lifetime);

  void sadd(std::string_view key, std::string member);
  void sadd_many(std::string_view key, const std::vector<std::string>& members, Lifetime lifetime);
  // The same for a batch its owner adds again and again (a kept answer's
  // ids, on every answer): while the set holds the batch last added and has
  // lost no member since, only its lifetime is renewed.
  void sadd_batch(std::string_view key, std::shared_ptr<const std::vector<std::string>> members, Lifetime lifetime);
  void srem(std::string_view key, std::string_view member);
  std::vector<std::string> smembers(std::string_view key);
  bool sismember(std::string_view key, std::string_view member);

  void zadd(std::string_view key, std::string member, std::int64_t score);
  // Removes one member; a set left empty goes, as in Redis.
  void zrem(std::string_view key, std::string_view member);
  // Highest score first; equal scores in descending byte order of the member.
  std::vector<std::string> zrevrange_all(std::string_view key);

  // Takes the list out whatever its state; its items when it was live.
  std::vector<std::string> list_drain(std::string_view key);

  // Collections held, expired ones included (for tests).
  std::size_t stored();

 private:
  void note_write(Instant now);  // under the lock

  std::shared_ptr<const Clock> clock_;
  std::mutex lock_;
  Inner inner_;
  std::size_t writes_since_sweep_ = 0;
};

}  // namespace velk::cache::mem::collections
