/*
 * Checks how event details are read, cached and shown, both by calling fetch_week_details directly
 * and through GET /api/event/detail. The agenda server is a fake: a test sets its answers through
 * knobs or a replaced route, then counts the reads that reached it. Both ways in use cache keys of
 * the form detail:v2:id:date, which the tests look up or fill themselves. A route test has to call
 * sign_in() before it can expect anything but a 401.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "src/routes/events.hpp"
#include "tests/fakes/agenda.hpp"
#include "tests/fakes/run.hpp"
#include "tests/support/agenda_routes.hpp"
#include "tests/support/week_route.hpp"

namespace {

namespace schedule = velk::schedule;
using namespace std::chrono_literals;
using velk::fakes::FakeAgenda;
using velk::fakes::run;
using velk::testing::agenda_fixture;
using velk_core::models::AgendaEvent;
using velk_core::models::EventDetail;

class EventDetailRoute : public velk::testing::WeekRoute {};

TEST_F(EventDetailRoute, ReadsRunThreeAtATimeForTheEventsThatNeedThem) {
  // The delay keeps reads open long enough to overlap. Without it the lower bound of two in flight
  // could fail even though the reads do run in parallel.
  agenda_.knobs()->detail_delay = 150ms;
  std::vector<AgendaEvent> events;
  // These seven have a start but neither end nor teacher, so each needs a read. With the
  // blank-teacher event that makes 8 reads for 10 entries; the one without an id and the complete
  // one are left out.
  for (int i = 0; i < 7; ++i) {
    events.push_back({.id = "e" + std::to_string(i), .start = "08:00:00", .date = "20240916"});
  }
  events.push_back({.id = "", .title = "sans id", .date = "20240916"});
  // Has an end but only a blank teacher name: still read.
  events.push_back({.id = "blank", .end = "10:00:00", .teachers = {" "}, .date = "20240916"});
  events.push_back({.id = "done", .end = "10:00:00", .teachers = {"Anne"}, .date = "20240916"});
  const auto details = run(io_, schedule::fetch_week_details(schedule::Handles::of(state_), session_, events, true));
  EXPECT_EQ(details.size(), 8u);
  EXPECT_EQ(agenda_.detail_reads(), 8u);
  EXPECT_LE(fake_.max_in_flight(), 3u);
  EXPECT_GE(fake_.max_in_flight(), 2u);

  // Cached details are not read again; nothing is read when nothing needs it.
  run(io_, schedule::fetch_week_details(schedule::Handles::of(state_), session_, events, true));
  EXPECT_EQ(agenda_.detail_reads(), 8u);
  EXPECT_FALSE(schedule::needs_details({events.back()}));
  EXPECT_TRUE(schedule::needs_details({events[8]}));
  EXPECT_FALSE(schedule::needs_details({events[7]}));
}

TEST_F(EventDetailRoute, UnrecognisedOrFailedDetailsAreNeverCached) {
  agenda_.knobs()->details["junk"] = "<html>maintenance</html>";
  agenda_.knobs()->details["lost"] = agenda_fixture("session_lost.html");
  std::vector<AgendaEvent> events = {{.id = "junk", .date = "20240916"}, {.id = "lost", .date = "20240916"}};
  const auto details = run(io_, schedule::fetch_week_details(schedule::Handles::of(state_), session_, events, true));
  EXPECT_TRUE(details.empty());
  EXPECT_FALSE(cached<EventDetail>("detail:v2:junk:20240916"));
  EXPECT_FALSE(cached<EventDetail>("detail:v2:lost:20240916"));
  // The week's fetch makes no attempt to revive a lost session, unlike the single-event route
  // tested at the end.
  EXPECT_EQ(bridge_.calls, 0);
}

TEST_F(EventDetailRoute, QueryIsCheckedInOrderAfterTheSession) {
  // The query is valid, so this 401 can only come from the missing session.
  EXPECT_EQ(get("/api/event/detail?id=1&date=20240916").status, 401);
  sign_in();
  // Rows follow the order of the checks: id present, id well formed, date present, date well
  // formed. An empty id counts as present but malformed. Ab-9_z gets as far as the date checks,
  // which shows that hyphen and underscore are accepted.
  const struct {
    const char *query;
    const char *body;
  } cases[] = {
      {"", "Missing ?id="},
      {"?date=20240916", "Missing ?id="},
      {"?id=&date=20240916", "Invalid event ID"},
      {"?id=a/b&date=20240916", "Invalid event ID"},
      {"?id=a.b&date=20240916", "Invalid event ID"},
      {"?id=a%20b&date=20240916", "Invalid event ID"},
      {"?id=%C3%A9t%C3%A9&date=20240916", "Invalid event ID"},
      {"?id=Ab-9_z", "Missing ?date="},
      {"?id=Ab-9_z&date=2024-09-16", "Invalid date (expected YYYYMMDD)"},
      {"?id=Ab-9_z&date=2024091a", "Invalid date (expected YYYYMMDD)"},
  };
  for (const auto &c : cases) {
    const auto res = get(std::string("/api/event/detail") + c.query);
    EXPECT_EQ(res.status, 400) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
  }
  EXPECT_EQ(agenda_.detail_reads(), 0u);
  // Eight digits that name no day are passed on.
  EXPECT_EQ(get("/api/event/detail?id=Ab-9_z&date=20249999").status, 200);
  EXPECT_THAT(fake_.requests_to(FakeAgenda::kHost, FakeAgenda::kDetailPath).back().target,
              ::testing::EndsWith("?NumEve=Ab-9_z&DatSrc=20249999&NomCal=USR12345"));
}

TEST_F(EventDetailRoute, LearnersAreShownOnlyForTheStudentsOwnEvents) {
  sign_in();
  const auto miss = get("/api/event/detail?id=1001&date=20240916");
  ASSERT_EQ(miss.status, 200);
  EXPECT_EQ(miss.header("x-velk-cache"), "miss");
  // The set evown:12345 does not hold 1001 yet, so the learners are withheld from this student.
  EXPECT_TRUE(body_of(miss)["learners"].empty());
  EXPECT_EQ(body_of(miss).begin().key(), "teachers");
  // The shared entry keeps the whole list.
  EXPECT_EQ(cached<EventDetail>("detail:v2:1001:20240916")->learners.size(), 3u);

  // Once the id is in the student's own set, the same cached entry yields its three learners. The
  // filter therefore has to run on each answer, not when the entry is stored.
  run(io_, state_.cache.set_add_many("evown:12345", {"1001"}, 60));
  const auto hit = get("/api/event/detail?id=1001&date=20240916");
  EXPECT_EQ(hit.header("x-velk-cache"), "hit");
  EXPECT_EQ(body_of(hit)["learners"].size(), 3u);
  EXPECT_EQ(body_of(hit)["location"], "B02 - Amphi Kerros");
  EXPECT_EQ(agenda_.detail_reads(), 1u);

  // A value that does not read is fetched again and overwritten.
  run(io_, state_.cache.set_local("detail:v2:1001:20240917", "{not json", 60));
  EXPECT_EQ(get("/api/event/detail?id=1001&date=20240917").header("x-velk-cache"), "miss");
  EXPECT_TRUE(cached<EventDetail>("detail:v2:1001:20240917"));
}

TEST_F(EventDetailRoute, LostSessionRevivesOnceThenDropsTheSession) {
  sign_in();
  agenda_.knobs()->details["1001"] = agenda_fixture("session_lost.html");
  int reads = 0;
  // The first read gets the lost-session page and the second a real detail, so the 200 below needs
  // exactly one revival followed by a retry.
  fake_.route(FakeAgenda::kHost, "GET", FakeAgenda::kDetailPath, [&](const velk::fakes::Recorded &) {
    ++reads;
    return velk::fakes::Script{200, {}, agenda_fixture(reads == 1 ? "session_lost.html" : "detail.html")};
  });
  const auto revived = get("/api/event/detail?id=1001&date=20240916");
  EXPECT_EQ(revived.status, 200);
  EXPECT_EQ(revived.header("x-velk-cache"), "miss");
  EXPECT_EQ(bridge_.calls, 1);

  fake_.route(FakeAgenda::kHost, "GET", FakeAgenda::kDetailPath, [&](const velk::fakes::Recorded &) {
    return velk::fakes::Script{200, {}, agenda_fixture("session_lost.html")};
  });
  // A different id is used so that the answer cannot come from the cache. One more revival is
  // tried, 2 calls in total, and as the retry is lost too the route gives up with a 401 and
  // removes the stored session.
  const auto lost = get("/api/event/detail?id=1002&date=20240916");
  EXPECT_EQ(lost.status, 401);
  EXPECT_EQ(bridge_.calls, 2);
  EXPECT_FALSE(run(io_, state_.sessions.get("sid")));
  EXPECT_FALSE(cached<EventDetail>("detail:v2:1002:20240916"));
}

}  // namespace
