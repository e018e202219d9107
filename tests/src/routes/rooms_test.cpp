/*
 * Checks the free-room and schedule routes against a fake intranet agenda. The fixture points the
 * app at the fake server, builds a RoomService with a counting bridge and signs a session in, then
 * calls the route handlers directly. The free route answers from busy lists in the cache and
 * starts a background task for a missing one, so those tests wait with settle() before they look
 * at the result. The schedule route reads the agenda within the request and caches the day. Knobs
 * on the fake agenda make reads fail or lose the intranet session.
 */
#include "src/routes/rooms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/support/log.hpp"
#include "src/modules/rooms.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/bridge.hpp"
#include "tests/support/api_harness.hpp"
#include "tests/support/hosted_app.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velk::fakes::FakeAgenda;
using velk::modules::rooms::BusyInterval;
using velk_core::models::AgendaEvent;
using Busy = std::vector<BusyInterval>;

// Read in binary so that the page's bytes reach the parser unchanged.
std::string room_week() {
  std::ifstream in(std::string(VELK_FIXTURES) + "/rooms/room_week.html", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return FakeAgenda::padded(s.str());
}

// Waits on a timer instead of blocking the thread, so background coroutines can go on meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

// agenda_ is built on fake_ and therefore declared after it. services_ is optional because it
// can't be built until SetUp() has prepared the state.
class Rooms : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.state->use_transport(fake_.client_options({}));
    services_.emplace(velk::modules::rooms::RoomService::of(*h_.state));
    // Session revivals go through the counting bridge, so tests can tell how many were tried.
    services_->bridge_setup = bridge_.setup();
    agenda_.knobs()->week_page = room_week();
    // As minutes since midnight these are 480 to 570 and 600 to 660, the busy pairs that the tests
    // expect for 18 September.
    agenda_.knobs()->details = {{"2001", FakeAgenda::detail_page("08:00", "09:30")},
                               {"2002", FakeAgenda::detail_page("10:00", "11:00")}};
    velk::session::UserSession s;
    s.auth = velk::session::AuthSession(velk::session::AuthSessionInner{{{"sso", "k"}}, "sso=k", "https://vazu.test"});
    s.asp_token = "tok";
    s.user_id = "12345";
    s.group_id = "678";
    // Stored under "sid", the session that free() and schedule() send unless told otherwise.
    h_.sign_in(s);
  }

  // The row of `path` under its gate, with this test's rooms service.
  velk::web::Response serve(const std::string& path, const std::string& query, std::optional<std::string> session) {
    // Bound anew for each request, with this test's RoomService in the set, so that the handler
    // uses the counting bridge.
    velk::app::Services services;
    services.add(h_.state->sessions);
    services.add(velk::context::Mode{h_.state->local});
    services.add(*services_);
    auto handler = velk::app::router::bound_row(services, "GET", path);
    return h_.await(handler(velk::testing::ApiHarness::request("GET", path + "?" + query, std::move(session))));
  }
  velk::web::Response free(const std::string& query, std::optional<std::string> session = "sid") {
    return serve("/api/rooms/free", query, std::move(session));
  }
  velk::web::Response schedule(const std::string& query, std::optional<std::string> session = "sid") {
    return serve("/api/rooms/schedule", query, std::move(session));
  }

  void registry(const std::vector<std::pair<std::string, std::string>>& rooms) {
    for (const auto& [id, code] : rooms)
      h_.await(h_.state->cache.hset(std::string(velk::modules::rooms::kRoomRegistryKey), id, code));
  }
  // The pairs are minutes since midnight. An empty list means the room is free all day, which
  // differs from no list at all: that one makes the room pending.
  void store_busy(const std::string& room, const std::string& date, const Busy& busy) {
    h_.await(h_.state->cache.set(velk::modules::rooms::room_busy_key(room, date), busy, 3600));
  }
  // Gives nullopt as long as no list has been stored for that room and day.
  std::optional<Busy> busy_of(const std::string& room, const std::string& date) {
    return h_.await(h_.state->cache.get<Busy>(velk::modules::rooms::room_busy_key(room, date)));
  }

  // Lets the background tasks run until `done` holds (at most five seconds).
  void settle(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) h_.await(pause(10ms));
    // A failed ASSERT leaves this helper but not the calling test, whose later checks still run.
    ASSERT_TRUE(done());
  }

  velk_core::json::Value body_of(const velk::web::Response& r) { return velk_core::json::Value::parse(r.body); }

  // Requests for event details are left out; detail_reads() counts those.
  std::vector<velk::fakes::Recorded> agenda_requests() {
    return fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kAgendaPath);
  }

  velk::fakes::FakeServer fake_;
  FakeAgenda agenda_{fake_};
  velk::testing::ApiHarness h_{[](velk::context::config::Config& c) { c.pass_url = "https://vazu.test"; }};
  std::optional<velk::modules::rooms::RoomService> services_;  // built once the transport is set
  velk::fakes::CountingBridge bridge_;
};

// Keeps the order of the answer; callers that don't care about it sort the result.
std::vector<std::string> free_ids(const velk_core::json::Value& answer) {
  std::vector<std::string> ids;
  for (const auto& room : answer["free"]) ids.push_back(room["id"].get<std::string>());
  return ids;
}

TEST_F(Rooms, FreeRoomsComeFromTheStoredListsSortedByCode) {
  registry({{"1", "B02"}, {"2", "A10"}, {"3", "A10"}, {"4", "C01"}, {"5", "A02"}});
  h_.await(h_.state->cache.hset(std::string(velk::modules::rooms::kRoomMapKey), "3", R"({"lat":48.1,"lon":-4.5})"));
  // A position for a room outside the registry adds no room: the total stays 5.
  h_.await(h_.state->cache.hset(std::string(velk::modules::rooms::kRoomMapKey), "99", R"({"lat":48.1,"lon":-4.5})"));
  // 10:00 is minute 600, so room 1 (600 to 660) and room 5 (590 to 601) are taken, while rooms 2
  // and 3 are free.
  store_busy("1", "20240918", {{600, 660}});
  store_busy("2", "20240918", {});
  store_busy("3", "20240918", {});
  store_busy("5", "20240918", {{480, 540}, {590, 601}});
  // Room 4 has no list yet: pending, and its computation is already claimed.
  ASSERT_TRUE(h_.await(h_.state->cache.try_lock("roombusycalc:4:20240918", 120)));

  const auto res = free("date=20240918&time=1000");
  ASSERT_EQ(res.status, 200);
  EXPECT_THAT(std::string(res.header("content-type").value_or("")), HasSubstr("application/json"));
  // Equal codes keep the registry's own order.
  const auto order = h_.await(h_.state->cache.hgetall(std::string(velk::modules::rooms::kRoomRegistryKey)));
  // The order of the two A10 rooms is read from the cache, because the hash decides it and not the
  // order of writing.
  std::vector<std::string> a10;
  for (const auto& [id, code] : order) {
    if (code == "A10") a10.push_back(id);
  }
  ASSERT_EQ(a10.size(), 2u);
  // Room 3 has a stored position, so it alone is expected as placed.
  auto entry = [](const std::string& id) {
    return std::string(R"({"code":"A10","id":")") + id + R"(","placed":)" + (id == "3" ? "true" : "false") + "}";
  };
  EXPECT_EQ(res.body, R"({"date":"20240918","free":[)" + entry(a10[0]) + "," + entry(a10[1]) +
                          R"(],"pending":1,"time":"1000","total":5})");
  // With the lock for room 4 already taken, no task was started and the intranet was left alone.
  EXPECT_TRUE(agenda_requests().empty());

  // Each pair includes its start and excludes its end. 09:59 is minute 599: room 5 is inside 590
  // to 601, but room 1 is free for one more minute. 09:00 is 540, where the first pair of room 5
  // has just ended.
  const struct {
    const char* time;
    std::vector<std::string> free;
  } cases[] = {
      {"0959", {"1", "2", "3"}},
      {"1000", {"2", "3"}},
      {"0900", {"1", "2", "3", "5"}},  // a pair that ends at the minute does not cover it
      {"1100", {"1", "2", "3", "5"}},
      {"0800", {"1", "2", "3"}},  // a pair that starts at the minute does
  };
  for (const auto& c : cases) {
    const auto body = body_of(free(std::string("date=20240918&time=") + c.time));
    auto ids = free_ids(body);
    // Both sides are sorted, since this loop is about which rooms are free and not their order.
    std::sort(ids.begin(), ids.end());
    auto expected = c.free;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected) << c.time;
    EXPECT_EQ(body["pending"], 1) << c.time;
  }
}

TEST_F(Rooms, EmptyRegistryEchoesTheQuery) {
  // Text after the four time digits is tolerated and echoed as it came; an unknown parameter is
  // ignored.
  const auto res = free("date=20240918&time=0930xyz&other=1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"date":"20240918","free":[],"pending":0,"time":"0930xyz","total":0})");
}

TEST_F(Rooms, FreeQueryIsCheckedDateFirst) {
  // The date needs eight digits but no real month or day, so 20241399 passes. The time is read as
  // two halves, hours below 24 and minutes below 60, and a plus sign is allowed in each:
  // "%2B9%2B5" decodes to "+9+5" and passes as 9 and 5. "12:3" fails on its second half. When both
  // are wrong, the date is reported.
  const struct {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"date=2024-09-18&time=1000", 400, "date=YYYYMMDD requis"},
      {"date=2024091&time=1000", 400, "date=YYYYMMDD requis"},
      {"date=2024091&time=2400", 400, "date=YYYYMMDD requis"},
      {"date=20241399&time=1000", 200, nullptr},
      {"date=20240918&time=2400", 400, "time=HHMM requis"},
      {"date=20240918&time=1260", 400, "time=HHMM requis"},
      {"date=20240918&time=930", 400, "time=HHMM requis"},
      {"date=20240918&time=12:3", 400, "time=HHMM requis"},
      {"date=20240918&time=-100", 400, "time=HHMM requis"},
      {"date=20240918&time=%C3%A9%C3%A9", 400, "time=HHMM requis"},
      {"date=20240918&time=%2B9%2B5", 200, nullptr},
      {"date=20240918&time=2359", 200, nullptr},
  };
  for (const auto& c : cases) {
    const auto res = free(c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.body) {
      EXPECT_EQ(res.body, c.body) << c.query;
      EXPECT_THAT(std::string(res.header("content-type").value_or("")), HasSubstr("text/plain")) << c.query;
    }
  }
  // The query is read before the session is looked at.
  EXPECT_EQ(free("date=20240918", std::nullopt).status, 400);
  // A repeated parameter is refused even when both values agree.
  EXPECT_EQ(free("date=20240918&date=20240918&time=1000").status, 400);
  // Both parameters are present here, so the missing session is noticed before the bad date.
  const auto anonymous = free("date=2024&time=1000", std::nullopt);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "");
}

TEST_F(Rooms, MissingListIsComputedOnceInTheBackgroundThenServed) {
  registry({{"812", "B02"}});
  // The bridge is lost at first: the task revives it and reads again.
  agenda_.knobs()->lost_agenda_reads = 1;
  const auto first = free("date=20240918&time=0815");
  EXPECT_EQ(first.body, R"({"date":"20240918","free":[],"pending":1,"time":"0815","total":1})");
  // Still pending, and no second task within the lock's lifetime.
  EXPECT_EQ(body_of(free("date=20240918&time=0815"))["pending"], 1);
  // The answer does not wait for the computation, so the test has to wait for the stored list.
  settle([&] { return busy_of("812", "20240918").has_value(); });

  EXPECT_THAT(*busy_of("812", "20240918"), ElementsAre(BusyInterval{480, 570}, BusyInterval{600, 660}));
  // One revival and two agenda reads: the lost one and its retry. The second request above added
  // none.
  EXPECT_EQ(bridge_.calls, 1);
  ASSERT_EQ(agenda_requests().size(), 2u);
  EXPECT_THAT(agenda_requests()[1].form, ::testing::Contains(std::pair<std::string, std::string>("NomCal", "RES812")));
  EXPECT_THAT(agenda_requests()[1].form,
              ::testing::Contains(std::pair<std::string, std::string>("NumDat", "20240918")));
  // Only that day's events were asked about.
  EXPECT_EQ(agenda_.detail_reads(), 2u);

  // 08:15 is minute 495, inside 480 to 570: the room is busy, and no longer pending.
  EXPECT_EQ(free("date=20240918&time=0815").body,
            R"({"date":"20240918","free":[],"pending":0,"time":"0815","total":1})");
  // 09:30 is minute 570, the end of the first pair, so the room is free again.
  EXPECT_EQ(free("date=20240918&time=0930").body,
            R"({"date":"20240918","free":[{"code":"B02","id":"812","placed":false}],"pending":0,"time":"0930","total":1})");
  EXPECT_EQ(agenda_requests().size(), 2u);
}

TEST_F(Rooms, FailedComputationStoresNothingAndWaitsForTheLock) {
  registry({{"812", "B02"}});
  agenda_.knobs()->agenda_status = 500;
  // Set up before the request, because the task may log at any time after it.
  velk::support::log::Capture capture;
  // The answer is not needed; the call just starts the background task.
  free("date=20240918&time=0815");
  auto logged = [&](const std::string& text) {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };
  // A failed task stores nothing, so its warning is the sign that it has ended.
  settle([&] { return logged("WARN room busy compute failed: "); });
  EXPECT_FALSE(busy_of("812", "20240918"));
  // A server error is not taken for a lost session: the session stays and no revival is tried.
  EXPECT_TRUE(h_.await(h_.state->sessions.get("sid")));
  EXPECT_EQ(bridge_.calls, 0);
  // The lock still holds: the room stays pending without a new read.
  EXPECT_EQ(body_of(free("date=20240918&time=0815"))["pending"], 1);
  // Gives a second task time to show up, if one had been started.
  h_.await(pause(50ms));
  EXPECT_EQ(agenda_requests().size(), 1u);
}

TEST_F(Rooms, LostIntranetSessionInTheBackgroundDropsTheServerSession) {
  registry({{"812", "B02"}});
  // More losses than the task retries, so the read after the revival is lost as well.
  agenda_.knobs()->lost_agenda_reads = 100;
  velk::support::log::Capture capture;
  free("date=20240918&time=0815");
  // The session's disappearance is the last effect looked for here, and it shows without a further
  // request.
  settle([&] { return !h_.await(h_.state->sessions.get("sid")).has_value(); });
  EXPECT_EQ(bridge_.calls, 1);
  EXPECT_FALSE(busy_of("812", "20240918"));
  EXPECT_THAT(capture.lines(), ::testing::Contains("WARN room busy compute: VAZU session lost, dropping the VELK session"));
  // The same cookie no longer opens a session, so the user has to sign in again.
  EXPECT_EQ(free("date=20240918&time=0815").status, 401);
}

TEST_F(Rooms, ComputationsShareAProcessWideBound) {
  std::vector<std::pair<std::string, std::string>> rooms;
  for (int i = 0; i < 20; ++i) rooms.emplace_back(std::to_string(100 + i), "R" + std::to_string(i));
  registry(rooms);
  // Slow details make the computations overlap; with instant answers the bound would hardly be put
  // to the test.
  agenda_.knobs()->detail_delay = 30ms;
  EXPECT_EQ(body_of(free("date=20240918&time=0815"))["pending"], 20);
  // The peak is read after all twenty lists are stored, so that it covers the whole run.
  settle([&] {
    for (const auto& [id, code] : rooms) {
      if (!busy_of(id, "20240918")) return false;
    }
    return true;
  });
  // Each computation reads two details at a time at most, so the bound on
  // computations caps the details in flight across all rooms.
  EXPECT_LE(fake_.max_in_flight(), static_cast<std::size_t>(velk::modules::rooms::kRoomComputesAtOnce * 2));
  // One agenda read per room: waiting for a turn causes no repeated reads.
  EXPECT_EQ(agenda_requests().size(), 20u);
}

TEST_F(Rooms, ScheduleKeepsTheAskedDayAndIsCached) {
  // Room 812 is not in the registry; the schedule needs just its id.
  const auto res = schedule("id=812&date=20240918");
  ASSERT_EQ(res.status, 200);
  EXPECT_THAT(std::string(res.header("content-type").value_or("")), HasSubstr("application/json"));
  const auto events = velk_core::json::from_string<std::vector<AgendaEvent>>(res.body);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].id, "2001");
  EXPECT_EQ((*events)[1].id, "2002");
  // The agenda page covers a week, so the other days have to be filtered out.
  for (const auto& e : *events) EXPECT_EQ(e.date, "20240918");
  ASSERT_EQ(agenda_requests().size(), 1u);
  EXPECT_THAT(agenda_requests()[0].form, ::testing::Contains(std::pair<std::string, std::string>("NomCal", "RES812")));
  const auto stored = h_.await(h_.state->cache.get<std::vector<AgendaEvent>>("roomsched:812:20240918"));
  ASSERT_TRUE(stored);
  // Written out again, the cached events give the same text as the first answer.
  EXPECT_EQ(velk_core::json::to_string(*stored), res.body);

  // A day without events is an empty answer, kept like any other.
  const auto empty_day = schedule("id=812&date=20240920");
  EXPECT_EQ(empty_day.status, 200) << empty_day.body;
  EXPECT_EQ(empty_day.body, "[]");
  EXPECT_TRUE(h_.await(h_.state->cache.get<std::vector<AgendaEvent>>("roomsched:812:20240920")));

  // Cached answers need neither the intranet nor a live intranet session.
  agenda_.knobs()->agenda_status = 500;
  agenda_.knobs()->lost_agenda_reads = 100;
  EXPECT_EQ(schedule("id=812&date=20240918").body, res.body);
  EXPECT_EQ(schedule("id=812&date=20240920").body, "[]");
  // One read for each of the two days, and none for the repeated requests.
  EXPECT_EQ(agenda_requests().size(), 2u);
  EXPECT_EQ(bridge_.calls, 0);
}

TEST_F(Rooms, ScheduleQueryIsCheckedIdFirst) {
  // The id is checked before the date, as the third row shows with both wrong. Forty digits do not
  // fit a 64-bit integer, yet pass, so an id is not limited to that range.
  const struct {
    std::string query;
    int status;
    const char* body;
  } cases[] = {
      {"id=12a4&date=20240918", 400, "id (NumRes) invalide"},
      {"id=&date=20240918", 400, "id (NumRes) invalide"},
      {"id=12a4&date=2024", 400, "id (NumRes) invalide"},
      {"id=812&date=2024091", 400, "date=YYYYMMDD requis"},
      {"id=812&date=202409180", 400, "date=YYYYMMDD requis"},
      {"id=" + std::string(40, '7') + "&date=20240918", 200, nullptr},
  };
  for (const auto& c : cases) {
    const auto res = schedule(c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.body) {
      EXPECT_EQ(res.body, c.body) << c.query;
    }
  }
  // As with the free route, a missing or repeated parameter is refused before the session is
  // looked at, a bad value after it.
  EXPECT_EQ(schedule("id=812", std::nullopt).status, 400);
  EXPECT_EQ(schedule("id=812&id=813&date=20240918").status, 400);
  const auto anonymous = schedule("id=x&date=20240918", std::nullopt);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, "");
  // Of all these requests, the one with the long id reached the intranet.
  EXPECT_EQ(agenda_requests().size(), 1u);
}

TEST_F(Rooms, ScheduleIntranetFailuresAreAnsweredAndNeverCached) {
  // A single loss is repaired within the request, so the client sees a normal answer.
  agenda_.knobs()->lost_agenda_reads = 1;
  EXPECT_EQ(schedule("id=812&date=20240918").status, 200);
  EXPECT_EQ(bridge_.calls, 1);

  agenda_.knobs()->agenda_status = 500;
  // Another day, because 18 September is cached by now and would hide the failure.
  const auto down = schedule("id=812&date=20240919");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "VAZU est momentanément injoignable, réessaie dans un instant.");
  EXPECT_FALSE(h_.await(h_.state->cache.get<std::vector<AgendaEvent>>("roomsched:812:20240919")));

  // The server answers again, so what follows is a lost session and not an outage.
  agenda_.knobs()->agenda_status = 200;
  agenda_.knobs()->lost_agenda_reads = 100;
  const auto lost = schedule("id=812&date=20240919");
  EXPECT_EQ(lost.status, 401);
  EXPECT_EQ(lost.body, "Session VAZU expirée, reconnecte-toi.");
  // One revival from the first request and one from this one; the outage in between tried none.
  EXPECT_EQ(bridge_.calls, 2);
  EXPECT_FALSE(h_.await(h_.state->sessions.get("sid")));
}

// Goes through the app's own router, unlike the tests above. The 401 shows that the path led to
// the session check. Both queries are complete, since a missing parameter would give 400 first.
TEST(RoomRoutes, BothRoutesAreInTheTable) {
  velk::testing::HostedApp app;
  for (const char* target : {"/api/rooms/free?date=20240918&time=1000", "/api/rooms/schedule?id=1&date=20240918"}) {
    const auto res = app.call("GET", target);
    EXPECT_EQ(res.status, 401) << target;
  }
}

}  // namespace
