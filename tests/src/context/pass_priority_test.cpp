/*
 * Checks how background work gives way to a user's foreground calls, using one traffic entry per
 * user. A foreground call holds a guard for as long as it runs; a background job sleeps in 100 ms
 * steps until that user has had no running call for 600 ms, or until 30 s have passed. The clock
 * is simulated: a sleep moves its time forward and then runs a test callback, which is how calls
 * start and end in the middle of a wait. Real time is used in the last test alone.
 */
#include "src/context/pass_priority.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "src/support/log.hpp"
#include <boost/asio/co_spawn.hpp>

namespace {

namespace pp = velk::context::pass_priority;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives one coroutine to its end on a private io_context and rethrows its exception here, so that
// a failure inside the coroutine reaches the test.
void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// A table on a driven clock; `each_sleep` runs whenever a waiting job sleeps,
// after the clock has moved by the sleep.
struct Lanes {
  int sleeps = 0;
  std::function<void()> each_sleep;
  // The callback keeps this, so a Lanes object must stay where it was built. The clock is declared
  // before priority because priority takes it at construction.
  std::shared_ptr<pp::ManualLaneClock> clock = std::make_shared<pp::ManualLaneClock>([this] {
    ++sleeps;
    if (each_sleep) each_sleep();
  });
  pp::PassPriority priority{clock};

  pp::Instant now() const { return clock->now(); }
  bool busy(std::string_view user) const { return priority.busy(user, now()); }
  // Runs one wait to its end; the simulated time it took.
  std::chrono::nanoseconds wait(std::optional<pp::BackgroundLane> lane) {
    const auto start = now();
    run(pp::yield_if_background(std::move(lane)));
    return now() - start;
  }
};

TEST(PassPriority, UserWithoutCallsIsNotBusyAndBackgroundStartsAtOnce) {
  Lanes lanes;
  EXPECT_FALSE(lanes.busy("u1"));
  EXPECT_EQ(lanes.wait(lanes.priority.background_for("u1")), 0ns);
  EXPECT_EQ(lanes.sleeps, 0);
}

TEST(PassPriority, UserStaysBusyForTheGraceAfterTheLastCall) {
  Lanes lanes;
  std::optional<pp::ForegroundGuard> call = lanes.priority.foreground("u1");
  lanes.clock->advance(5s);
  EXPECT_TRUE(lanes.busy("u1"));  // a running call never expires
  call.reset();
  const auto ended = lanes.now();
  EXPECT_TRUE(lanes.priority.busy("u1", ended - 1s));  // an earlier instant counts as no time passed
  lanes.clock->advance(500ms);
  EXPECT_TRUE(lanes.busy("u1"));
  // 500 + 99 = 599 ms is still busy; the next millisecond completes the 600 ms grace and frees the
  // user.
  lanes.clock->advance(99ms);
  EXPECT_TRUE(lanes.busy("u1"));
  lanes.clock->advance(1ms);
  EXPECT_FALSE(lanes.busy("u1"));
}

TEST(PassPriority, OverlappingCallsCountUpAndDown) {
  Lanes lanes;
  auto in_flight = [&] { return lanes.priority.traffic("u1")->in_flight; };
  std::optional<pp::ForegroundGuard> first = lanes.priority.foreground("u1");
  EXPECT_EQ(in_flight(), 1u);
  std::optional<pp::ForegroundGuard> second = lanes.priority.foreground("u1");
  EXPECT_EQ(in_flight(), 2u);
  first.reset();
  EXPECT_EQ(in_flight(), 1u);
  EXPECT_FALSE(lanes.priority.traffic("u1")->idle_since);
  lanes.clock->advance(2s);
  EXPECT_TRUE(lanes.busy("u1"));
  second.reset();
  EXPECT_EQ(lanes.priority.traffic("u1"), (pp::UserTraffic{0, lanes.now()}));

  // A moved guard ends its call once, when its last holder goes.
  lanes.clock->advance(1s);
  std::optional<pp::ForegroundGuard> moved;
  {
    auto guard = lanes.priority.foreground("u1");
    // The emptied guard is destroyed at the end of this block and must leave the count at 1.
    moved.emplace(std::move(guard));
  }
  EXPECT_EQ(in_flight(), 1u);
  moved.reset();
  EXPECT_EQ(in_flight(), 0u);
}

TEST(PassPriority, WaitingJobGoesOnOnceTheUserHasBeenIdleForTheGrace) {
  Lanes lanes;
  std::optional<pp::ForegroundGuard> call = lanes.priority.foreground("u1");
  lanes.each_sleep = [&] {
    // Ten sleeps of 100 ms pass before the call ends, then six more cover the grace: 16 sleeps,
    // 1600 ms.
    if (lanes.sleeps == 10) call.reset();  // the call ends after 1 s
  };
  velk::support::log::Capture capture;
  EXPECT_EQ(lanes.wait(lanes.priority.background_for("u1")), 1600ms);
  EXPECT_EQ(lanes.sleeps, 16);
  EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST(PassPriority, WaitGivesUpAfterThirtySecondsOfABusyUser) {
  Lanes lanes;
  // The user makes a 100 ms call every 500 ms, so is never idle for 600 ms.
  std::optional<pp::ForegroundGuard> call = lanes.priority.foreground("u1");
  lanes.each_sleep = [&] {
    // A call starts at sleeps 5, 10, 15 and so on and ends one sleep later, so an idle stretch
    // reaches 400 ms and the 600 ms grace starts over. The wait therefore runs to its limit, 300
    // sleeps of 100 ms.
    if (lanes.sleeps % 5 == 0) call = lanes.priority.foreground("u1");
    if (lanes.sleeps % 5 == 1) call.reset();
  };
  velk::support::log::Capture capture;
  EXPECT_EQ(lanes.wait(lanes.priority.background_for("u1")), 30s);
  EXPECT_EQ(lanes.sleeps, 300);
  EXPECT_THAT(capture.lines(),
              ElementsAre("DEBUG background work stopped yielding: the user has been busy for a while"));

  // Each wait has its own deadline.
  EXPECT_EQ(lanes.wait(lanes.priority.background_for("u1")), 30s);
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(PassPriority, OneUsersCallsNeverDelayAnother) {
  Lanes lanes;
  auto call = lanes.priority.foreground("u1");
  EXPECT_TRUE(lanes.busy("u1"));
  EXPECT_FALSE(lanes.busy("u2"));
  EXPECT_EQ(lanes.wait(lanes.priority.background_for("u2")), 0ns);
  EXPECT_EQ(lanes.sleeps, 0);
}

TEST(PassPriority, YieldWithoutALaneReturnsAtOnce) {
  Lanes lanes;
  auto call = lanes.priority.foreground("u1");
  EXPECT_EQ(lanes.wait(std::nullopt), 0ns);
  EXPECT_EQ(lanes.sleeps, 0);
  lanes.each_sleep = [&] { lanes.priority.foreground("other"); };  // releases at once: u1 stays busy
  EXPECT_EQ(lanes.wait(lanes.priority.background_for("u1")), 30s);
}

TEST(PassPriority, IdleUsersAreForgottenByTheNextForegroundCall) {
  Lanes lanes;
  lanes.priority.foreground("u1");  // a call that ends at once
  std::optional<pp::ForegroundGuard> running = lanes.priority.foreground("u2");
  lanes.clock->advance(599ms);
  lanes.priority.foreground("u3");
  EXPECT_TRUE(lanes.priority.traffic("u1"));
  // The u3 call swept the table when u1 had been idle for 599 ms, one short of the limit. At 600
  // ms u1 no longer counts as busy, but its entry remains until another foreground call.
  lanes.clock->advance(1ms);
  EXPECT_TRUE(lanes.priority.traffic("u1"));  // only a foreground call sweeps
  EXPECT_FALSE(lanes.busy("u1"));
  lanes.clock->advance(1h);
  lanes.priority.foreground("u3");
  EXPECT_FALSE(lanes.priority.traffic("u1"));
  EXPECT_FALSE(lanes.busy("u1"));
  EXPECT_TRUE(lanes.priority.traffic("u2"));  // a running call keeps its entry
  running.reset();
  EXPECT_EQ(lanes.priority.traffic("u2")->in_flight, 0u);
}

TEST(PassPriority, ForgetIdleKeepsRunningAndRecentEntries) {
  const pp::Instant t0{std::chrono::seconds(100)};
  // An entry with no running call and no idle time goes, as does one idle for exactly 600 ms. An
  // idle time in the future counts as no time passed and is kept. The names come out in key order,
  // not in the order written here.
  pp::TrafficTable table{{"never", {0, std::nullopt}},
                         {"running", {2, std::nullopt}},
                         {"recent", {0, t0 - 599ms}},
                         {"old", {0, t0 - 600ms}},
                         {"future", {0, t0 + 1s}}};
  pp::forget_idle(table, t0);
  std::vector<std::string> kept;
  for (const auto& [key, traffic] : table) kept.push_back(key);
  EXPECT_THAT(kept, ElementsAre("future", "recent", "running"));
}

TEST(PassPriority, CopiesOfTheHandleShareOneTable) {
  Lanes lanes;
  const pp::PassPriority copy = lanes.priority;
  auto call = copy.foreground("u1");
  EXPECT_TRUE(lanes.busy("u1"));
}

TEST(PassPriority, SteadyClockSleepsForReal) {
  const auto clock = pp::steady_lane_clock();
  const auto start = clock->now();
  run(clock->sleep(1ms));
  // This is a lower bound, since a real sleep may last longer than asked.
  EXPECT_GE(clock->now() - start, 1ms);
}

}  // namespace
