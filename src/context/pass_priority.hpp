// Per-user traffic lanes towards the intranet. A user's own API calls go in
// the foreground lane; background jobs reading the intranet for that user
// (year scans, directory scans, profile builds...) wait while the user has a
// call running or ended less than 600 ms ago, so the page the student is
// looking at is never queued behind a scan.
//
// One table per process, shared by every copy of the `PassPriority` handle.
// The table's lock is held only for one map operation and never across a
// wait, so waiting jobs cost nothing but a wake-up every 100 ms.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace velk::context::pass_priority {

using Instant = std::chrono::steady_clock::time_point;

// A user stays busy for this long after the last foreground call ends.
inline constexpr std::chrono::milliseconds kGrace{600};
// How often a waiting background job looks again.
inline constexpr std::chrono::milliseconds kPoll{100};
// The longest one `wait_turn` holds a job back.
inline constexpr std::chrono::milliseconds kLongestWait{30'000};

// The monotonic time the lanes read and the sleep a waiting job takes.
class LaneClock {
 public:
  virtual ~LaneClock() = default;
  virtual Instant now() const = 0;
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const = 0;
};

// The operating system's monotonic clock and Asio timers.
std::shared_ptr<const LaneClock> steady_lane_clock();

// A clock that moves only when told to, or when a job sleeps on it (the sleep
// moves it forward by the duration and then calls `on_sleep`, which lets a
// test act at that point of simulated time); for tests.
class ManualLaneClock final : public LaneClock {
 public:
  explicit ManualLaneClock(std::function<void()> on_sleep = {}) : on_sleep_(std::move(on_sleep)) {}
  Instant now() const override;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) const override;
  void advance(std::chrono::nanoseconds d) const;

 private:
  std::function<void()> on_sleep_;
  mutable std::atomic<std::int64_t> ns_{1'000'000'000};
};

struct UserTraffic {
  std::uint32_t in_flight = 0;          // foreground calls now running
  std::optional<Instant> idle_since{};  // when `in_flight` last fell to zero
  friend bool operator==(const UserTraffic&, const UserTraffic&) = default;
};

using TrafficTable = std::map<std::string, UserTraffic, std::less<>>;

// Drops the entries with no call running that have been idle for the grace
// period or longer (or were never used). Entries with running calls stay, so
// an open guard always finds its own.
void forget_idle(TrafficTable& table, Instant now);

struct Shared;

// One running foreground call; destroying (or moving from and destroying)
// the guard ends it.
class ForegroundGuard {
 public:
  ForegroundGuard(ForegroundGuard&& other) noexcept;
  ForegroundGuard& operator=(ForegroundGuard&& other) noexcept;
  ForegroundGuard(const ForegroundGuard&) = delete;
  ForegroundGuard& operator=(const ForegroundGuard&) = delete;
  ~ForegroundGuard();

 private:
  friend class PassPriority;
  ForegroundGuard(std::string key, std::shared_ptr<Shared> shared, bool counted);
  void release() noexcept;

  std::string key_;
  std::shared_ptr<Shared> shared_;
  bool counted_ = false;  // false when the table could not record the call
};

class BackgroundLane;

class PassPriority {
 public:
  // An empty table on the monotonic clock.
  PassPriority();
  explicit PassPriority(std::shared_ptr<const LaneClock> clock);

  ForegroundGuard foreground(std::string_view user_key) const;
  bool busy(std::string_view user_key, Instant at) const;
  BackgroundLane background_for(std::string_view user_key) const;

  const LaneClock& clock() const;
  // A copy of the user's entry, if the table holds one.
  std::optional<UserTraffic> traffic(std::string_view user_key) const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Handed to background work that runs for one user.
class BackgroundLane {
 public:
  // Returns once the user is not busy, or after about 30 s of waiting. The
  // lane must outlive the wait.
  boost::asio::awaitable<void> wait_turn() const;
  const std::string& user_key() const { return key_; }

 private:
  friend class PassPriority;
  BackgroundLane(std::string key, PassPriority priority) : key_(std::move(key)), priority_(std::move(priority)) {}

  std::string key_;
  PassPriority priority_;
};

// For code that serves both the user's own request (no lane: returns at once)
// and background work (a lane: waits its turn). Bind the call before awaiting
// it: `auto turn = yield_if_background(lane); co_await std::move(turn);`.
boost::asio::awaitable<void> yield_if_background(std::optional<BackgroundLane> lane);

}  // namespace velk::context::pass_priority
