/*
 * Runs the room code on scripted agenda reads, with no server: coroutines over a shared
 * `FakeAgenda` take the place of the network reads and note what was asked. Busy intervals come
 * from one detail read per distinct event of the day, so the tests check which ids are read, how
 * many reads overlap and what a failed one does. The last test drives the io_context by hand to
 * see that releasing a compute place wakes a waiter.
 */
#include "src/modules/rooms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tests/fakes/run.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rooms = velk::modules::rooms;
using ::testing::ElementsAre;
using rooms::AgendaEvent;
using rooms::BusyInterval;
using rooms::EventDetail;
using velk::context::models::ApiError;
using velk::fakes::run;

// The agenda reads played in process: details by event id (an id without one
// fails with the detail page's 500), every read held for a moment so that
// reads of one call overlap.
struct FakeAgenda {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> details;  // id -> (start, end)
  std::string agenda_page = "<html></html>";
  std::vector<std::string> read_ids;
  std::vector<std::string> calendars;
  int in_flight = 0;
  int max_in_flight = 0;
};

// Parameters are taken by value so that the coroutine frame owns them across the wait.
asio::awaitable<rooms::Outcome<std::pair<EventDetail, bool>>> read_detail(std::shared_ptr<FakeAgenda> fake,
                                                                          std::string id, std::string calendar) {
  {
    // The inner scope frees the mutex before the wait. Held across it, the next read on the same
    // thread would block and the timer could not complete.
    std::lock_guard lock(fake->mutex);
    fake->read_ids.push_back(id);
    fake->calendars.push_back(calendar);
    fake->max_in_flight = std::max(fake->max_in_flight, ++fake->in_flight);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
  co_await timer.async_wait(asio::use_awaitable);
  std::lock_guard lock(fake->mutex);
  --fake->in_flight;
  const auto found = fake->details.find(id);
  if (found == fake->details.end()) co_return velk_core::err(ApiError::service("Eve-Det answered 500 for event " + id));
  EventDetail detail;
  detail.start = found->second.first;
  detail.end = found->second.second;
  co_return std::pair<EventDetail, bool>{detail, true};
}

asio::awaitable<rooms::Outcome<std::string>> read_agenda(std::shared_ptr<FakeAgenda> fake,
                                                         std::optional<std::string> calendar) {
  fake->calendars.push_back(calendar.value_or(""));
  co_return fake->agenda_page;
}

rooms::AgendaReads reads_of(std::shared_ptr<FakeAgenda> fake) {
  rooms::AgendaReads reads;
  // A plain lambda that hands its shared_ptr on. Were it a coroutine itself, the capture would
  // live in the lambda object and not in the coroutine's frame.
  reads.event_detail = [fake](velk::http::Client, velk::session::AuthSession, std::string id, std::string,
                              std::string calendar) { return read_detail(fake, std::move(id), std::move(calendar)); };
  reads.agenda_html = [fake](velk::http::Client, velk::session::AuthSession, std::string, std::optional<std::string>,
                             std::optional<std::string> calendar) { return read_agenda(fake, std::move(calendar)); };
  return reads;
}

AgendaEvent event(std::string id, std::string date) {
  AgendaEvent e;
  e.id = std::move(id);
  e.date = std::move(date);
  return e;
}

struct RoomOccupancy : ::testing::Test {
  asio::io_context io;
  velk::http::Client client{io, {}};
  std::shared_ptr<FakeAgenda> fake = std::make_shared<FakeAgenda>();

  rooms::Outcome<std::vector<BusyInterval>> busy(std::vector<AgendaEvent> events) {
    return run(io, rooms::room_busy_intervals(reads_of(fake), client, {}, "812", "20250310", std::move(events)));
  }
};

TEST(RoomTimes, MinutesAreReadFromTheFirstFiveBytes) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> minutes;
  } cases[] = {
      {"08:00", 480}, {"09:30:00", 570}, {"23h59", 1439}, {"+8:05", 485}, {"25:75", 1575},
      {"8:00", std::nullopt}, {"", std::nullopt}, {"ab:cd", std::nullopt}, {"-8:00", std::nullopt},
      {"-0:30", std::nullopt}, {"08:-0", std::nullopt}, {"0\xc3\xa9" "00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rooms::minutes_of(c.text), c.minutes) << c.text;
}

TEST_F(RoomOccupancy, BusyIntervalsComeFromTheDayDetailsInEventOrder) {
  // b is empty, c ends before it starts and d's end has only four bytes, so these are read but
  // give no interval.
  fake->details = {{"a", {"08:00", "09:30"}}, {"b", {"10:00", "10:00"}}, {"c", {"13:00", "12:00"}},
                   {"d", {"14:00", "1600"}},  {"e", {"16:15", "18:00"}}, {"f", {"07:00", "07:45"}}};
  const auto result = busy({event("a", "20250310"), event("x", "20250311"), event("", "20250310"),
                            event("b", "20250310"), event("a", "20250310"), event("c", "20250310"),
                            event("d", "20250310"), event("e", "20250310"), event("f", "20250310")});
  ASSERT_TRUE(result.ok());
  // Event order, not time order: f, which starts at 420, comes last.
  EXPECT_THAT(*result, ElementsAre(BusyInterval{480, 570}, BusyInterval{975, 1080}, BusyInterval{420, 465}));
  // Other days, empty ids and repeats are not read; six reads, four at a time.
  EXPECT_EQ(fake->read_ids.size(), 6u);
  // Each read lasts 5 ms, long enough for the others to start, so the peak reaches the limit.
  EXPECT_EQ(fake->max_in_flight, 4);
  EXPECT_EQ(fake->calendars[0], "RES812");
}

TEST_F(RoomOccupancy, OneFailedDetailFailsTheCallAfterEveryReadEnded) {
  fake->details = {{"a", {"08:00", "09:30"}}, {"c", {"10:00", "11:00"}}};
  const auto result = busy({event("a", "20250310"), event("b", "20250310"), event("c", "20250310"),
                            event("z", "20250310")});
  ASSERT_FALSE(result.ok());
  // b and z both fail; the error reported is that of the earlier event.
  EXPECT_EQ(result.error().display(), "Service error: Eve-Det answered 500 for event b");
  EXPECT_EQ(fake->read_ids.size(), 4u);
}

TEST_F(RoomOccupancy, NoEventNoRead) {
  const auto result = busy({});
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(fake->read_ids.empty());
}

TEST_F(RoomOccupancy, RoomEventsAreTheRoomCalendarsAgendaPage) {
  const auto result = run(io, rooms::fetch_room_events(reads_of(fake), client, {}, "tok", "812", "20250310"));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->empty());
  EXPECT_THAT(fake->calendars, ElementsAre("RES812"));
}

TEST(RoomComputePlaces, AWaiterTakesAFreedPlaceAtOnce) {
  asio::io_context io;
  std::vector<rooms::ComputePlace> held;
  // The lambda is named and outlives the run, because its coroutine reaches `held` through it.
  auto take_all = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < rooms::kRoomComputesAtOnce; ++i) {
      auto take = rooms::ComputePlace::take();
      held.push_back(co_await std::move(take));
    }
  };
  asio::co_spawn(io, take_all(), asio::detached);
  io.run();
  ASSERT_EQ(held.size(), static_cast<std::size_t>(rooms::kRoomComputesAtOnce));

  bool took = false;
  auto wait_for_one = [&]() -> asio::awaitable<void> {
    auto take = rooms::ComputePlace::take();
    rooms::ComputePlace place = co_await std::move(take);
    (void)place;
    took = true;
  };
  asio::co_spawn(io, wait_for_one(), asio::detached);
  // The earlier run ended for want of work and left the context stopped; without a restart, poll
  // would return at once. Poll runs the handlers that are ready and does not wait.
  io.restart();
  io.poll();
  EXPECT_FALSE(took);
  held.pop_back();  // gives its place back
  // Resumed by the release itself: no timer has to run out first.
  for (int i = 0; i < 10 && !took; ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_TRUE(took);
  // Returns the other places while io is still there to run whatever that queues.
  held.clear();
  io.restart();
  io.run();
}

}  // namespace
