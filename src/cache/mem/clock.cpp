/*
 * Gives the in-memory stores a steady clock shared by the whole process, turns a lifetime into the
 * instant it ends, and reads counter text.
 */
#include "src/cache/mem/clock.hpp"

#include <limits>

#include "core/numbers.hpp"

namespace velk::cache::mem {

namespace {
class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

Instant expiry_after(Instant now, Lifetime lifetime) {
  using std::chrono::nanoseconds;
  const std::int64_t seconds = lifetime.count() < 0 ? 0 : lifetime.count();
  const std::int64_t now_ns = now.time_since_epoch().count();
  const std::int64_t room_ns = std::numeric_limits<std::int64_t>::max() - now_ns;
  // The room is divided rather than the seconds multiplied, since that product could itself
  // overflow: with now at 1 s, 9,223,372,035 s still fits and one second more takes the fallback.
  if (seconds > room_ns / 1'000'000'000) {
    return now + std::chrono::seconds(kFallbackLifetimeSeconds);
  }
  return now + std::chrono::seconds(seconds);
}

std::optional<std::int64_t> parse_counter(std::string_view text) { return velk_core::numbers::parse_i64(text); }

}  // namespace velk::cache::mem
