/*
 * Holds a user's background jobs back while that user's own calls run or have just ended. Opening
 * a guard raises the user's count in a shared table; releasing it lowers the count and stamps the
 * time when the last call ends. Waiting jobs poll that state through the clock, so a manual clock
 * can drive the whole cycle. The mutex covers the table and the broken flag, and is not held
 * during a sleep.
 */
#include "src/context/pass_priority.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/support/log.hpp"

namespace velk::context::pass_priority {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "velk::context::pass_priority";

class SteadyLaneClock final : public LaneClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Time from `since` to `at`; an instant before `since` counts as no time.
std::chrono::nanoseconds elapsed(Instant since, Instant at) {
  return at > since ? at - since : std::chrono::nanoseconds(0);
}

}  // namespace

// Lives as long as a handle, lane or guard refers to it, so a guard may be released after the
// handle that made it is gone.
struct Shared {
  explicit Shared(std::shared_ptr<const LaneClock> c) : clock(std::move(c)) {}

  std::shared_ptr<const LaneClock> clock;
  std::mutex lock;
  TrafficTable table;
  // Set when an update of the table failed half-way. From then on the lanes
  // hold nothing back rather than trust a table that may be inconsistent.
  bool broken = false;
};

std::shared_ptr<const LaneClock> steady_lane_clock() {
  static const auto clock = std::make_shared<const SteadyLaneClock>();
  return clock;
}

Instant ManualLaneClock::now() const { return Instant(std::chrono::nanoseconds(ns_.load())); }

void ManualLaneClock::advance(std::chrono::nanoseconds d) const { ns_ += d.count(); }

asio::awaitable<void> ManualLaneClock::sleep(std::chrono::milliseconds duration) const {
  // Time moves before the callback runs, so `on_sleep_` already sees the instant at which the
  // sleep ends. The table's lock is not held here, so the callback may open or end foreground
  // calls.
  advance(duration);
  if (on_sleep_) on_sleep_();
  // Let other coroutines of the same loop run, as a real sleep would.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void forget_idle(TrafficTable& table, Instant now) {
  std::erase_if(table, [now](const auto& item) {
    const UserTraffic& t = item.second;
    // An idle entry can go because `busy` treats a missing one the same way. At 599 ms idle it
    // stays; at 600 ms it is dropped.
    return t.in_flight == 0 && (!t.idle_since || elapsed(*t.idle_since, now) >= kGrace);
  });
}

ForegroundGuard::ForegroundGuard(std::string key, std::shared_ptr<Shared> shared, bool counted)
    : key_(std::move(key)), shared_(std::move(shared)), counted_(counted) {}

// Clearing the source's flag hands over the duty to end the call; otherwise both destructors would
// lower the count.
ForegroundGuard::ForegroundGuard(ForegroundGuard&& other) noexcept
    : key_(std::move(other.key_)), shared_(std::move(other.shared_)), counted_(std::exchange(other.counted_, false)) {}

ForegroundGuard& ForegroundGuard::operator=(ForegroundGuard&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::move(other.key_);
    shared_ = std::move(other.shared_);
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

ForegroundGuard::~ForegroundGuard() { release(); }

void ForegroundGuard::release() noexcept {
  if (!counted_ || !shared_) return;
  counted_ = false;
  std::lock_guard guard(shared_->lock);
  if (shared_->broken) return;
  const auto entry = shared_->table.find(key_);
  if (entry == shared_->table.end()) return;
  UserTraffic& t = entry->second;
  const std::uint32_t before = t.in_flight;
  // With two calls open the count goes from 2 to 1 and no time is stamped; the step from 1 to 0
  // starts the grace period. A count already at 0 stays there instead of wrapping round.
  t.in_flight = before > 0 ? before - 1 : 0;
  if (before <= 1) t.idle_since = shared_->clock->now();
}

PassPriority::PassPriority() : PassPriority(steady_lane_clock()) {}

PassPriority::PassPriority(std::shared_ptr<const LaneClock> clock)
    : shared_(std::make_shared<Shared>(std::move(clock))) {}

ForegroundGuard PassPriority::foreground(std::string_view user_key) const {
  std::string key(user_key);
  std::lock_guard guard(shared_->lock);
  if (shared_->broken) return ForegroundGuard(std::move(key), shared_, false);
  try {
    // Purging comes before the lookup, since it could erase the very entry an earlier `find` had
    // returned.
    forget_idle(shared_->table, shared_->clock->now());
    auto entry = shared_->table.find(key);
    if (entry == shared_->table.end()) entry = shared_->table.emplace(key, UserTraffic{}).first;
    entry->second.in_flight += 1;
    entry->second.idle_since.reset();
  } catch (...) {
    shared_->broken = true;
    return ForegroundGuard(std::move(key), shared_, false);
  }
  return ForegroundGuard(std::move(key), shared_, true);
}

bool PassPriority::busy(std::string_view user_key, Instant at) const {
  std::lock_guard guard(shared_->lock);
  if (shared_->broken) return false;
  const auto entry = shared_->table.find(user_key);
  if (entry == shared_->table.end()) return false;
  const UserTraffic& t = entry->second;
  if (t.in_flight > 0) return true;
  return t.idle_since && elapsed(*t.idle_since, at) < kGrace;
}

BackgroundLane PassPriority::background_for(std::string_view user_key) const {
  return BackgroundLane(std::string(user_key), *this);
}

const LaneClock& PassPriority::clock() const { return *shared_->clock; }

std::optional<UserTraffic> PassPriority::traffic(std::string_view user_key) const {
  std::lock_guard guard(shared_->lock);
  const auto entry = shared_->table.find(user_key);
  if (entry == shared_->table.end()) return std::nullopt;
  return entry->second;
}

asio::awaitable<void> BackgroundLane::wait_turn() const {
  const LaneClock& clock = priority_.clock();
  const Instant deadline = clock.now() + kLongestWait;
  // Busy is tested before the deadline, so a job whose user is idle never sleeps. On a manual
  // clock moved only by these sleeps, a constantly busy user costs 300 naps of 100 ms before the
  // 30,000 ms deadline ends the wait.
  while (priority_.busy(key_, clock.now())) {
    if (clock.now() >= deadline) {
      // The job goes on although the user is still busy: a scan must end.
      support::log::debug(kLog, "background work stopped yielding: the user has been busy for a while");
      co_return;
    }
    auto nap = clock.sleep(kPoll);
    co_await std::move(nap);
  }
}

// `lane` is taken by value and so lives in this coroutine's frame, which keeps it alive for the
// whole of `wait_turn`.
asio::awaitable<void> yield_if_background(std::optional<BackgroundLane> lane) {
  if (!lane) co_return;
  auto turn = lane->wait_turn();
  co_await std::move(turn);
}

}  // namespace velk::context::pass_priority
