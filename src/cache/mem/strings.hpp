// The text half of the in-process cache backend: one value per key with an
// optional expiry. Expiry is lazy: an expired entry reads as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/cache/mem/clock.hpp"

namespace velk::cache::mem::strings {

struct Entry {
  std::string value;
  std::optional<Instant> expires_at;
  // Which of the store's writes left `value`: two looks that see the same
  // mark see the same text, without comparing it.
  std::uint64_t written = 0;
};

class StringStore {
 public:
  explicit StringStore(std::shared_ptr<const Clock> clock = steady_clock());

  std::optional<std::string> get(std::string_view key) const;
  // Shows the live value and its write mark (`Entry::written`, never 0) to
  // `look` where it is stored, under the store's read lock (so `look` must
  // not call the store); false, without a call, when there is none.
  template <class Look>
  bool look_at(std::string_view key, Look&& look) const {
    std::shared_lock guard(lock_);
    auto it = map_.find(key);
    if (it == map_.end() || !is_live(it->second.expires_at, clock_->now())) return false;
    look(std::string_view(it->second.value), it->second.written);
    return true;
  }
  bool exists(std::string_view key) const;
  void set(std::string_view key, std::string value, std::optional<Lifetime> lifetime);
  // Replaces a live value; keeps its expiry when `lifetime` is absent.
  bool set_if_present(std::string_view key, std::string value, std::optional<Lifetime> lifetime);
  bool set_nx(std::string_view key, std::string value, Lifetime lifetime);
  void del(std::string_view key);
  void expire(std::string_view key, Lifetime lifetime);
  // Counter with a lifetime: the window starts at the first increment and
  // does not slide; wraps at the top of the range.
  std::int64_t incr(std::string_view key, Lifetime lifetime);
  // Plain counter: never expires when created here; saturates.
  std::int64_t incr_by(std::string_view key, std::int64_t delta);

  // Entries held, expired ones included (for tests and benchmarks).
  std::size_t stored() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  static std::optional<Entry> live_entry(const Map& map, std::string_view key, Instant now);
  void put(std::string_view key, Entry entry);  // under the write lock
  void rewrote(Entry& entry, std::string value);  // under the write lock
  void note_write(Instant now);                 // under the write lock

  std::shared_ptr<const Clock> clock_;
  mutable std::shared_mutex lock_;
  Map map_;
  std::size_t writes_since_sweep_ = 0;
  std::uint64_t writes_ = 0;
};

}  // namespace velk::cache::mem::strings
