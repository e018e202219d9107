/*
 * Carries out the collection operations, each holding the lock from start to end, so that a lookup
 * and the change after it are one step to other threads. Most lookups go through `live`, which
 * drops an expired collection on the way; additions go through `live_or_new`, so they start afresh
 * instead of reviving old members. Additions finish with `note_write`, which from time to time
 * sweeps all four maps. Results are copied out, so nothing returned points into the maps once the
 * lock is released.
 */
#include "src/cache/mem/collections.hpp"

#include <algorithm>

#include "core/numbers.hpp"

namespace velk::cache::mem::collections {

namespace {

// See the string store: an amortised sweep keeps untouched expired
// collections from piling up.
constexpr std::size_t kMinWritesBetweenSweeps = 1024;

// The live collection under `key`, removing an expired one it meets.
template <class V>
V* live(Map<V>& map, std::string_view key, Instant now) {
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  if (!is_live(it->second.expires_at, now)) {
    map.erase(it);
    return nullptr;
  }
  // Points into the map: a rehash does not move the element, but erasing it ends the pointer, so
  // it must not outlive the lock.
  return &it->second.value;
}

// The live collection under `key`, or a new empty one without an expiry. An expired one is erased
// whole first, so neither its members, its old expiry nor its `batch` carry over into the new one.
template <class V>
Entry<V>& live_or_new(Map<V>& map, std::string_view key, Instant now) {
  auto it = map.find(key);
  if (it != map.end() && !is_live(it->second.expires_at, now)) {
    map.erase(it);
    // The erase left `it` invalid; the end iterator sends the next line down the insert path.
    it = map.end();
  }
  if (it == map.end()) it = map.emplace(std::string(key), Entry<V>{}).first;
  return it->second;
}

template <class V>
void sweep(Map<V>& map, Instant now) {
  std::erase_if(map, [&](const auto& kv) { return !is_live(kv.second.expires_at, now); });
}

}  // namespace

CollectionStore::CollectionStore(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

// Counts one write and sweeps once the count reaches the larger of 1024 and the number of
// collections held: with 10 held that is the 1024th write since the last sweep, with 5000 the
// 5000th. It comes last in a write, because the sweep may erase the very entry just written (a
// lifetime of 0 has already ended) and leave a reference to it dangling.
void CollectionStore::note_write(Instant now) {
  const std::size_t size =
      inner_.sets.size() + inner_.zsets.size() + inner_.hashes.size() + inner_.lists.size();
  if (++writes_since_sweep_ < std::max(kMinWritesBetweenSweeps, size)) return;
  writes_since_sweep_ = 0;
  sweep(inner_.sets, now);
  sweep(inner_.zsets, now);
  sweep(inner_.hashes, now);
  sweep(inner_.lists, now);
}

void CollectionStore::del(std::string_view key) {
  std::lock_guard guard(lock_);
  // One key may name a collection in several maps at once, so all four are tried. Erasing by
  // iterator spares building a std::string from the key.
  if (auto it = inner_.sets.find(key); it != inner_.sets.end()) inner_.sets.erase(it);
  if (auto it = inner_.zsets.find(key); it != inner_.zsets.end()) inner_.zsets.erase(it);
  if (auto it = inner_.hashes.find(key); it != inner_.hashes.end()) inner_.hashes.erase(it);
  if (auto it = inner_.lists.find(key); it != inner_.lists.end()) inner_.lists.erase(it);
}

bool CollectionStore::exists(std::string_view key) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  // Stops at the first live match, so an expired collection of the same name in a later map stays
  // for another operation or the sweep.
  return live(inner_.sets, key, now) || live(inner_.zsets, key, now) || live(inner_.hashes, key, now) ||
         live(inner_.lists, key, now);
}

void CollectionStore::expire(std::string_view key, Lifetime lifetime) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  const Instant at = expiry_after(now, lifetime);
  // Gives the new end to whatever is live under the key in each map. `live` runs first, so an
  // expired collection is removed rather than brought back, and the second `find` cannot miss.
  auto apply = [&](auto& map) {
    if (live(map, key, now)) map.find(key)->second.expires_at = at;
  };
  apply(inner_.sets);
  apply(inner_.zsets);
  apply(inner_.hashes);
  apply(inner_.lists);
}

void CollectionStore::hset(std::string_view key, std::string_view field, std::string value) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  auto& entry = live_or_new(inner_.hashes, key, now);
  // The hash's expiry is left alone: a field set when 10 s remain goes with the rest of the hash
  // in 10 s.
  entry.value.insert_or_assign(std::string(field), std::move(value));
  note_write(now);
}

void CollectionStore::hset_ttl(std::string_view key, std::string_view field, std::string value, Lifetime lifetime) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  auto& entry = live_or_new(inner_.hashes, key, now);
  entry.value.insert_or_assign(std::string(field), std::move(value));
  // The expiry belongs to the hash, not to the field: fields set earlier now end at this instant
  // too, be it sooner or later than before.
  entry.expires_at = expiry_after(now, lifetime);
  note_write(now);
}

void CollectionStore::hdel(std::string_view key, std::string_view field) {
  std::lock_guard guard(lock_);
  HashValue* h = live(inner_.hashes, key, clock_->now());
  if (!h) return;
  if (auto it = h->find(field); it != h->end()) h->erase(it);
  // A hash without fields is removed, or `exists` would go on reporting it. `h` dangles from here
  // on.
  if (h->empty()) inner_.hashes.erase(inner_.hashes.find(key));
}

std::uint64_t CollectionStore::hlen(std::string_view key) {
  std::lock_guard guard(lock_);
  HashValue* h = live(inner_.hashes, key, clock_->now());
  return h ? h->size() : 0;
}

std::vector<std::pair<std::string, std::string>> CollectionStore::hgetall(std::string_view key) {
  std::lock_guard guard(lock_);
  std::vector<std::pair<std::string, std::string>> out;
  // The pairs come in the map's own order, which is unspecified.
  if (HashValue* h = live(inner_.hashes, key, clock_->now())) out.assign(h->begin(), h->end());
  return out;
}

void CollectionStore::hincrby(std::string_view key, std::string_view field, std::int64_t delta, Lifetime lifetime) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  auto& entry = live_or_new(inner_.hashes, key, now);
  auto it = entry.value.find(field);
  std::int64_t current = 0;
  // A missing field or text that is not a number counts as 0: adding 5 to "12" stores "17", adding
  // 5 to "abc" stores "5".
  if (it != entry.value.end()) current = parse_counter(it->second).value_or(0);
  std::string text = std::to_string(velk_core::numbers::saturating_add(current, delta));
  if (it != entry.value.end()) {
    it->second = std::move(text);
  } else {
    entry.value.emplace(std::string(field), std::move(text));
  }
  entry.expires_at = expiry_after(now, lifetime);
  note_write(now);
}

void CollectionStore::sadd(std::string_view key, std::string member) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  // Adding a member already there changes nothing in the set, but still counts as a write towards
  // the next sweep.
  live_or_new(inner_.sets, key, now).value.insert(std::move(member));
  note_write(now);
}

void CollectionStore::sadd_many(std::string_view key, const std::vector<std::string>& members, Lifetime lifetime) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  auto& entry = live_or_new(inner_.sets, key, now);
  entry.value.insert(members.begin(), members.end());
  entry.expires_at = expiry_after(now, lifetime);
  note_write(now);
}

void CollectionStore::sadd_batch(std::string_view key, std::shared_ptr<const std::vector<std::string>> members,
                                 Lifetime lifetime) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  auto& entry = live_or_new(inner_.sets, key, now);
  // Compares the pointers, not the contents, so a repeated batch costs no walk over its members.
  // Holding the pointer also keeps the batch alive, so no later one can turn up at the same
  // address and be mistaken for it. An equal list in another allocation is inserted again, which
  // does no harm to a set.
  if (entry.batch != members) {
    entry.value.insert(members->begin(), members->end());
    entry.batch = std::move(members);
  }
  entry.expires_at = expiry_after(now, lifetime);
  note_write(now);
}

void CollectionStore::srem(std::string_view key, std::string_view member) {
  std::lock_guard guard(lock_);
  Set* s = live(inner_.sets, key, clock_->now());
  if (!s) return;
  // `live` returned a set, so this lookup succeeds; `s` is this entry's own value, and the entry
  // is needed to reach its `batch`.
  auto& entry = inner_.sets.find(key)->second;
  if (auto it = s->find(member); it != s->end()) {
    s->erase(it);
    // The last batch may have lost a member: the next one is added whole.
    entry.batch.reset();
  }
  if (s->empty()) inner_.sets.erase(inner_.sets.find(key));
}

std::vector<std::string> CollectionStore::smembers(std::string_view key) {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  if (Set* s = live(inner_.sets, key, clock_->now())) out.assign(s->begin(), s->end());
  return out;
}

bool CollectionStore::sismember(std::string_view key, std::string_view member) {
  std::lock_guard guard(lock_);
  Set* s = live(inner_.sets, key, clock_->now());
  return s && s->find(member) != s->end();
}

void CollectionStore::zadd(std::string_view key, std::string member, std::int64_t score) {
  std::lock_guard guard(lock_);
  const Instant now = clock_->now();
  auto& entry = live_or_new(inner_.zsets, key, now);
  // A member has one score: adding it again replaces the old score rather than summing the two.
  entry.value.insert_or_assign(std::move(member), score);
  note_write(now);
}

void CollectionStore::zrem(std::string_view key, std::string_view member) {
  std::lock_guard guard(lock_);
  SortedSet* z = live(inner_.zsets, key, clock_->now());
  if (!z) return;
  if (auto it = z->find(member); it != z->end()) z->erase(it);
  if (z->empty()) inner_.zsets.erase(inner_.zsets.find(key));
}

std::vector<std::string> CollectionStore::zrevrange_all(std::string_view key) {
  std::lock_guard guard(lock_);
  // The views refer to the members inside the map, so sorting moves no strings; they hold because
  // the lock is kept until the copies below are made.
  std::vector<std::pair<std::string_view, std::int64_t>> pairs;
  SortedSet* z = live(inner_.zsets, key, clock_->now());
  if (!z) return {};
  pairs.reserve(z->size());
  for (const auto& [m, s] : *z) pairs.emplace_back(m, s);
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    // Scores a=1, b=2, c=2 come out as c, b, a.
    if (a.second != b.second) return a.second > b.second;
    return a.first > b.first;
  });
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.emplace_back(p.first);
  return out;
}

std::vector<std::string> CollectionStore::list_drain(std::string_view key) {
  std::lock_guard guard(lock_);
  auto it = inner_.lists.find(key);
  if (it == inner_.lists.end()) return {};
  // Looked at before the erase, which destroys the expiry. The lookup does not use `live`, since
  // the list is removed here in either state.
  const bool was_live = is_live(it->second.expires_at, clock_->now());
  List items = std::move(it->second.value);
  inner_.lists.erase(it);
  return was_live ? items : List{};
}

std::size_t CollectionStore::stored() {
  std::lock_guard guard(lock_);
  return inner_.sets.size() + inner_.zsets.size() + inner_.hashes.size() + inner_.lists.size();
}

}  // namespace velk::cache::mem::collections
