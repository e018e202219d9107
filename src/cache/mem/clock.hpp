// The monotonic clock of cache expiry, and the lifetime arithmetic both
// in-memory stores share.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace velk::cache::mem {

// Steady time: on Linux CLOCK_MONOTONIC, which stops while the machine
// sleeps, so lifetimes count waking time.
using Instant = std::chrono::steady_clock::time_point;
// Callers pass whole seconds.
using Lifetime = std::chrono::seconds;

// A lifetime whose end cannot be represented falls back to one year.
inline constexpr std::int64_t kFallbackLifetimeSeconds = 31'536'000;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The operating system's monotonic clock.
std::shared_ptr<const Clock> steady_clock();

// A clock that moves only when told to; for tests.
class ManualClock final : public Clock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

// now + lifetime, or now + one year when that instant overflows. A negative
// lifetime counts as 0 (stored already expired).
Instant expiry_after(Instant now, Lifetime lifetime);

inline bool is_live(const std::optional<Instant>& expires_at, Instant now) {
  return !expires_at || now < *expires_at;
}

// Counter text: an optional '+' or '-' then ASCII digits, within the signed
// 64-bit range; anything else does not parse.
std::optional<std::int64_t> parse_counter(std::string_view text);

}  // namespace velk::cache::mem
