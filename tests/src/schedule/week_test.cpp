/*
 * Tests three steps worked on a week of agenda events: reading a start time out of free text,
 * filling gaps in events from details keyed by event id, and voting for a home campus from the
 * rooms. The first two are plain calls on values. The vote is a coroutine that run() drives on an
 * io_context against an in-memory cache, and its outcome is read back from the cache keys it
 * wrote.
 */
#include "src/schedule/week.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/campus.hpp"
#include "core/models.hpp"
#include "src/cache/cache.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace schedule = velk::schedule;
using ::testing::ElementsAre;
using velk::fakes::run;
using velk_core::models::AgendaEvent;
using velk_core::models::EventDetail;

// Two digits must stand right before the first colon and two right after it; seconds are added as
// 00. In "Salle: B12, 10:15" the first colon follows a letter, so the valid time further on is not
// tried.
TEST(WeekEnrichment, DetailTimeReadsTheFirstColonOnly) {
  const struct {
    const char *text;
    std::optional<std::string> time;
  } cases[] = {
      {"Cours 08:30 - 10:15", "08:30:00"},
      {"08:15", "08:15:00"},
      {"Salle: B12, 10:15", std::nullopt},
      {":30 12:00", std::nullopt},
      {"8:30", std::nullopt},
      {"10:", std::nullopt},
      {"10:3", std::nullopt},
      {"10:3x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(schedule::detail_time(c.text), c.time) << c.text;
}

TEST(WeekEnrichment, MergeFillsOnlyWhatTheEventLacks) {
  std::vector<AgendaEvent> events = {
      {.id = "a", .start = "08:00:00"},
      {.id = "b", .start = "08:00:00"},
      {.id = "c", .start = "09:00:00", .end = "10:00:00", .location = "KE-1", .teachers = {"Anne"}},
      {.id = "x"},
  };
  std::map<std::string, EventDetail> details = {
      {"a", {.teachers = {"Yann"}, .location = "B02", .description = "Cours 08:30 - 10:15"}},
      {"b", {.description = "Salle: B12, 10:15 - 11:45"}},
      {"c", {.teachers = {"Yann"}, .location = "B02", .description = "11:00 - 12:00"}},
  };
  // Event a has a start but no end, and the text's start replaces its own; event c has both and
  // keeps them. In b the first colon belongs to "Salle:", so the start stays, yet the end after
  // the dash is still read.
  schedule::merge_week_details(events, details);
  EXPECT_EQ(events[0].start, "08:30:00");
  EXPECT_EQ(events[0].end, "10:15:00");
  EXPECT_EQ(events[0].teachers, std::vector<std::string>{"Yann"});
  EXPECT_EQ(events[0].location, "B02");
  EXPECT_EQ(events[1].start, "08:00:00");
  EXPECT_EQ(events[1].end, "11:45:00");
  EXPECT_EQ(events[2],
            (AgendaEvent{.id = "c", .start = "09:00:00", .end = "10:00:00", .location = "KE-1", .teachers = {"Anne"}}));
  EXPECT_EQ(events[3], AgendaEvent{.id = "x"});
}

TEST(WeekEnrichment, CampusVoteCountsOncePerWeekText) {
  asio::io_context io;
  auto cache = velk::cache::Cache::in_memory();
  const std::vector<AgendaEvent> week = {{.location = "KE-101"},
                                         {.location = "bv 12"},
                                         {.location = "BV-3"},
                                         {.location = "B02 - Amphi"},
                                         {.location = "LMX-1"}};
  run(io, schedule::vote_home_campus(cache, velk_core::campus::defaults(), "u", "today", week));
  run(io, schedule::vote_home_campus(cache, velk_core::campus::defaults(), "u", "today", week));
  run(io, schedule::vote_home_campus(cache, velk_core::campus::defaults(), "u", "20240916", week));
  // Rooms that point to no campus add no vote and leave no mark for that week. The total is 2: one
  // for "today", whose repeat is ignored, and one for 20240916.
  run(io, schedule::vote_home_campus(cache, velk_core::campus::defaults(), "u", "20240923", {{.location = "Amphi"}}));
  EXPECT_THAT(run(io, cache.hgetall("campusvotes:u")), ElementsAre(std::pair<std::string, std::string>{"centre", "2"}));
  EXPECT_FALSE(run(io, cache.exists("campusvoted:u:20240923")));
}

// BV, LA, LA, BV is level at two each, and the last room decides for centre although BV was also
// met first.
TEST(WeekEnrichment, CampusVoteTieGoesToTheCampusMetLast) {
  asio::io_context io;
  const struct {
    std::vector<std::string> rooms;
    const char *campus;
  } cases[] = {
      {{"KE-1", "LA-1"}, "sud"},
      {{"LA-1", "KE-1"}, "nord"},
      {{"BV-1", "LA-1", "LA-2", "BV-2"}, "centre"},
      {{"LA-1", "BV-1", "BV-2", "LA-2"}, "sud"},
      {{"KE-1", "KE-2", "LA-1"}, "nord"},  // the count decides first
  };
  for (const auto &c : cases) {
    // A new cache for each case, since votes add up under the same key.
    auto cache = velk::cache::Cache::in_memory();
    std::vector<AgendaEvent> week;
    for (const auto &room : c.rooms) week.push_back({.location = room});
    run(io, schedule::vote_home_campus(cache, velk_core::campus::defaults(), "u", "today", week));
    EXPECT_THAT(run(io, cache.hgetall("campusvotes:u")),
                ElementsAre(std::pair<std::string, std::string>{c.campus, "1"}))
        << c.rooms.front() << " .. " << c.rooms.back();
  }
}

}  // namespace
