/*
 * Keeps text values in one map under a reader-writer lock: lookups share it, changes take it
 * alone. Since readers may not modify the map, an expired entry is only treated as absent, and
 * goes when it is overwritten, deleted or swept. New text is stored either by `put`, which
 * replaces the whole entry, or by `rewrote`, which keeps the expiry; both give the value a fresh
 * write mark. `note_write` follows `put` only, as a rewrite in place adds no entry.
 */
#include "src/cache/mem/strings.hpp"

#include <mutex>

#include "core/numbers.hpp"

namespace velk::cache::mem::strings {

namespace {
// Expired entries would otherwise stay until their key is written again, and
// many keys are never written twice (one per event, date or token). A sweep
// runs once the writes since the last one reach the map's size, so its cost
// is constant per write on average.
constexpr std::size_t kMinWritesBetweenSweeps = 1024;
}  // namespace

StringStore::StringStore(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::optional<Entry> StringStore::live_entry(const Map& map, std::string_view key, Instant now) {
  auto it = map.find(key);
  if (it == map.end() || !is_live(it->second.expires_at, now)) return std::nullopt;
  return it->second;
}

void StringStore::put(std::string_view key, Entry entry) {
  // Counted up before use, so the first mark is 1 and 0 never marks a stored value.
  entry.written = ++writes_;
  auto it = map_.find(key);
  if (it != map_.end()) {
    // The old expiry goes with the old entry: a `set` without a lifetime makes a key that was due
    // to expire permanent.
    it->second = std::move(entry);
  } else {
    map_.emplace(std::string(key), std::move(entry));
  }
}

void StringStore::rewrote(Entry& entry, std::string value) {
  entry.value = std::move(value);
  entry.written = ++writes_;
}

void StringStore::note_write(Instant now) {
  // With 3000 entries the sweep comes at the 3000th counted write, with 10 at the 1024th.
  if (++writes_since_sweep_ < std::max(kMinWritesBetweenSweeps, map_.size())) return;
  writes_since_sweep_ = 0;
  std::erase_if(map_, [&](const auto& kv) { return !is_live(kv.second.expires_at, now); });
}

std::optional<std::string> StringStore::get(std::string_view key) const {
  std::shared_lock guard(lock_);
  auto it = map_.find(key);
  if (it == map_.end() || !is_live(it->second.expires_at, clock_->now())) return std::nullopt;
  return it->second.value;
}

bool StringStore::exists(std::string_view key) const {
  std::shared_lock guard(lock_);
  auto it = map_.find(key);
  return it != map_.end() && is_live(it->second.expires_at, clock_->now());
}

void StringStore::set(std::string_view key, std::string value, std::optional<Lifetime> lifetime) {
  // Read before waiting for the lock, so the lifetime runs from the call and not from when the
  // lock was won.
  const Instant now = clock_->now();
  std::optional<Instant> expires;
  if (lifetime) expires = expiry_after(now, *lifetime);
  std::unique_lock guard(lock_);
  put(key, Entry{std::move(value), expires});
  note_write(now);
}

bool StringStore::set_if_present(std::string_view key, std::string value, std::optional<Lifetime> lifetime) {
  std::unique_lock guard(lock_);
  const Instant now = clock_->now();
  auto it = map_.find(key);
  if (it == map_.end() || !is_live(it->second.expires_at, now)) return false;
  rewrote(it->second, std::move(value));
  if (lifetime) it->second.expires_at = expiry_after(now, *lifetime);
  return true;
}

bool StringStore::set_nx(std::string_view key, std::string value, Lifetime lifetime) {
  std::unique_lock guard(lock_);
  const Instant now = clock_->now();
  // The check and the write share one exclusive lock, so of several callers racing for a key just
  // one gets true. An expired entry does not count as present and is overwritten by `put`.
  if (live_entry(map_, key, now)) return false;
  put(key, Entry{std::move(value), expiry_after(now, lifetime)});
  note_write(now);
  return true;
}

void StringStore::del(std::string_view key) {
  std::unique_lock guard(lock_);
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
}

void StringStore::expire(std::string_view key, Lifetime lifetime) {
  std::unique_lock guard(lock_);
  const Instant now = clock_->now();
  auto it = map_.find(key);
  if (it == map_.end() || !is_live(it->second.expires_at, now)) return;
  // A lifetime of 0 or less ends at `now`, so the key reads as absent at once. The write mark
  // stays, since the text is the same.
  it->second.expires_at = expiry_after(now, lifetime);
}

std::int64_t StringStore::incr(std::string_view key, Lifetime lifetime) {
  std::unique_lock guard(lock_);
  const Instant now = clock_->now();
  auto it = map_.find(key);
  // With a lifetime of 60 s, a first call at 0 s and another at 59 s return 1 and 2; at 60 s the
  // entry is no longer live, and the count starts again at 1 with a new window.
  if (it == map_.end() || !is_live(it->second.expires_at, now)) {
    put(key, Entry{"1", expiry_after(now, lifetime)});
    note_write(now);
    return 1;
  }
  // Stays 1 when the stored text is not a number, as if counting from 0.
  std::int64_t next = 1;
  if (auto n = parse_counter(it->second.value)) {
    // Wraps like the reference store's integer arithmetic.
    next = static_cast<std::int64_t>(static_cast<std::uint64_t>(*n) + 1u);
  }
  rewrote(it->second, std::to_string(next));
  return next;
}

std::int64_t StringStore::incr_by(std::string_view key, std::int64_t delta) {
  std::unique_lock guard(lock_);
  const Instant now = clock_->now();
  auto it = map_.find(key);
  if (it == map_.end() || !is_live(it->second.expires_at, now)) {
    put(key, Entry{std::to_string(delta), std::nullopt});
    note_write(now);
    return delta;
  }
  // Text that is not a number counts as 0: adding 5 to "7" gives 12, to "abc" gives 5. A live
  // entry keeps its expiry, if it has one.
  const std::int64_t next = velk_core::numbers::saturating_add(parse_counter(it->second.value).value_or(0), delta);
  rewrote(it->second, std::to_string(next));
  return next;
}

std::size_t StringStore::stored() const {
  std::shared_lock guard(lock_);
  return map_.size();
}

}  // namespace velk::cache::mem::strings
