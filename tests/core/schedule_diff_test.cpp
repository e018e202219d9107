/*
 * Pins how two snapshots of a timetable are compared and how the differences are worded. diff
 * pairs old and new events by id and yields changes; change_key turns each into a stable text key
 * and describe into a French sentence. The label helpers format the dates and hours and hand
 * unreadable input back instead of failing. The last test fixes the JSON form in which snapshots
 * are stored.
 */
#include <gtest/gtest.h>

#include "core/schedule_diff.hpp"

namespace {

using namespace velk_core::schedule_diff;
namespace json = velk_core::json;

// The end stays at 10:00:00 unless given, whatever the start, which is why many move keys below
// finish with 10:00:00.
EventSnapshot ev(std::string id, std::string date, std::string start, std::string location = "B01",
                 std::string title = "Maths", std::string end = "10:00:00") {
  return {std::move(id), std::move(date), std::move(start), std::move(end), std::move(location), std::move(title)};
}

struct Seen {
  std::string key;
  std::string text;
};

// Runs the full path from two lists to key and text, keeping the order diff returns.
std::vector<Seen> seen(const std::vector<EventSnapshot>& before, const std::vector<EventSnapshot>& after) {
  std::vector<Seen> out;
  for (const auto& c : diff(before, after)) out.push_back({change_key(c), describe(c)});
  return out;
}

void expect_seen(const std::vector<Seen>& got, const std::vector<Seen>& want) {
  // The size check must stop the helper, or the loop could index past the end of got. ASSERT
  // returns from this function alone, so the calling test goes on to its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << "change " << i;
    EXPECT_EQ(got[i].text, want[i].text) << "change " << i;
  }
}

// 2025-09-15 is a Monday.
TEST(ScheduleChanges, EachKindHasItsKeyAndFrenchText) {
  struct Case {
    const char* name;
    std::vector<EventSnapshot> before, after;
    std::vector<Seen> want;
  };
  // Keys describe the new state: a move has id, date, start and end; a room change has id and
  // room; an addition has id, date, start and room. A removal has the old id and date. Times
  // contain colons themselves, so a key cannot be split back on ":". When hour and room both
  // change, the result is one move, and the new room shows in the text but not in the key.
  const std::vector<Case> cases = {
      {"later start, same day",
       {ev("7", "20250915", "08:00:00")},
       {ev("7", "20250915", "10:15:00")},
       {{"move:7:20250915:10:15:00:10:00:00", "Maths (B01) déplacé lun. 15/09, 10h15 au lieu de 08h00"}}},
      {"next day, same hour",
       {ev("7", "20250915", "08:00:00")},
       {ev("7", "20250916", "08:00:00")},
       {{"move:7:20250916:08:00:00:10:00:00", "Maths (B01) déplacé au mar. 16/09 08h00, au lieu du lun. 15/09 08h00"}}},
      {"new room only",
       {ev("7", "20250915", "08:00:00", "B01")},
       {ev("7", "20250915", "08:00:00", "B02")},
       {{"room:7:B02", "Maths lun. 15/09 : salle B02 au lieu de B01"}}},
      {"new room and new hour is a move named with the new room",
       {ev("7", "20250915", "08:00:00", "B01")},
       {ev("7", "20250915", "09:00:00", "B02")},
       {{"move:7:20250915:09:00:00:10:00:00", "Maths (B02) déplacé lun. 15/09, 09h00 au lieu de 08h00"}}},
      {"moved to a room-less slot shows the bare title",
       {ev("7", "20250915", "08:00:00", "B01")},
       {ev("7", "20250915", "09:00:00", "")},
       {{"move:7:20250915:09:00:00:10:00:00", "Maths déplacé lun. 15/09, 09h00 au lieu de 08h00"}}},
      {"title or end alone is no change",
       {ev("7", "20250915", "08:00:00", "B01", "Maths", "10:00:00")},
       {ev("7", "20250915", "08:00:00", "B01", "Algèbre", "11:00:00")},
       {}},
      {"cancelled",
       {ev("7", "20250915", "08:00:00")},
       {},
       {{"rm:7:20250915", "Maths annulé, lun. 15/09 08h"}}},
      {"added with a room",
       {},
       {ev("8", "20250917", "13:30:00", "C12", "Physique")},
       {{"add:8:20250917:13:30:00:C12", "Nouveau cours mer. 17/09 13h30 : Physique en C12"}}},
      {"added without a room ends at the title",
       {},
       {ev("8", "20250921", "14:00:00", "", "Physique")},
       {{"add:8:20250921:14:00:00:", "Nouveau cours dim. 21/09 14h : Physique"}}},
      {"unreadable date and time stay as they came",
       {},
       {ev("9", " 2025-09-15", "matin", "", "Sport")},
       {{"add:9: 2025-09-15:matin:", "Nouveau cours  2025-09-15 matin : Sport"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_seen(seen(c.before, c.after), c.want);
  }
}

TEST(ScheduleChanges, AdditionsAndMovesFollowTheNewListThenRemovalsTheOld) {
  const std::vector<EventSnapshot> before = {ev("1", "20250915", "08:00:00"), ev("2", "20250915", "10:00:00"),
                                             ev("3", "20250916", "08:00:00"), ev("4", "20250916", "10:00:00")};
  // Walking this list gives 5 added, 3 moved, 1 unchanged and 6 added; then 2 and 4, left over
  // from the old list, come out as removals.
  const std::vector<EventSnapshot> after = {ev("5", "20250917", "08:00:00"), ev("3", "20250916", "09:00:00"),
                                            ev("1", "20250915", "08:00:00"), ev("6", "20250918", "08:00:00")};
  std::vector<std::string> keys;
  for (const auto& c : diff(before, after)) keys.push_back(change_key(c));
  EXPECT_EQ(keys, (std::vector<std::string>{"add:5:20250917:08:00:00:B01", "move:3:20250916:09:00:00:10:00:00",
                                            "add:6:20250918:08:00:00:B01", "rm:2:20250915", "rm:4:20250916"}));
  EXPECT_TRUE(diff({}, {}).empty());
  EXPECT_TRUE(diff(before, before).empty());
}

// The intranet reuses one id for the sessions of a course on several days.
TEST(ScheduleChanges, AnIdOnTwoDaysPairsByDayFirst) {
  const auto mon = ev("42", "20250915", "08:00:00");
  const auto tue = ev("42", "20250916", "08:00:00");
  const auto wed = ev("42", "20250917", "08:00:00");
  struct Case {
    const char* name;
    std::vector<EventSnapshot> before, after;
    std::vector<std::string> want;
  };
  // Events with the same id and day are paired first, and the leftovers of that id are paired
  // next. With Monday and Tuesday before and Tuesday alone after, Tuesday finds itself and Monday
  // is removed; pairing in list order would report a move. With Monday and Wednesday after, the
  // leftover Tuesday pairs with Wednesday as a move.
  const std::vector<Case> cases = {
      {"unchanged week", {mon, tue}, {mon, tue}, {}},
      {"unchanged week listed in another order", {mon, tue}, {tue, mon}, {}},
      {"one day cancelled", {mon, tue}, {tue}, {"rm:42:20250915"}},
      {"the other day cancelled", {mon, tue}, {mon}, {"rm:42:20250916"}},
      {"one day moved to another", {mon, tue}, {mon, wed}, {"move:42:20250917:08:00:00:10:00:00"}},
      {"a second day added", {mon}, {mon, tue}, {"add:42:20250916:08:00:00:B01"}},
      {"one day changes room",
       {mon, tue},
       {mon, ev("42", "20250916", "08:00:00", "B02")},
       {"room:42:B02"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    for (const auto& change : diff(c.before, c.after)) keys.push_back(change_key(change));
    EXPECT_EQ(keys, c.want);
  }
}

TEST(ScheduleChanges, MovedTwiceGetsTwoKeysAndMovedBackTheFirstAgain) {
  const auto at8 = ev("7", "20250915", "08:00:00");
  const auto at10 = ev("7", "20250915", "10:00:00");
  const auto at14 = ev("7", "20250915", "14:00:00");
  // at(0) throws when diff finds no change, so the test fails there instead of reading an empty
  // list.
  const std::string first = change_key(diff({at8}, {at10}).at(0));
  EXPECT_NE(change_key(diff({at10}, {at14}).at(0)), first);
  // The origin is not part of a move key: arriving at 10:00 from 08:00 or from 14:00 gives the
  // same key.
  EXPECT_EQ(change_key(diff({at14}, {at10}).at(0)), first);
}

TEST(ScheduleLabels, DaysWeeksAndHours) {
  EXPECT_EQ(day_label("20250915"), "lun. 15/09");
  EXPECT_EQ(day_label(" 20250920 "), "sam. 20/09");
  EXPECT_EQ(day_label("20251231"), "mer. 31/12");
  // Unreadable text comes back untouched, outer spaces included, whereas a readable date is
  // trimmed first.
  EXPECT_EQ(day_label(" 2025-09-15 "), " 2025-09-15 ");
  // Eight digits are not enough: 31 February is no real date, so it is returned as it came.
  EXPECT_EQ(day_label("20250231"), "20250231");

  EXPECT_EQ(week_key("20250921"), "20250915");  // Sunday
  EXPECT_EQ(week_key("20250915"), "20250915");  // Monday
  // 1 January 2026 is a Thursday, so its week starts on Monday 29 December 2025.
  EXPECT_EQ(week_key("20260101"), "20251229");  // across a year end
  EXPECT_EQ(week_key(" 20250917\n"), "20250915");
  // Unlike day_label, week_key trims text it cannot read.
  EXPECT_EQ(week_key("  semaine  "), "semaine");

  EXPECT_EQ(hhmm("14:00:00"), "14h00");
  EXPECT_EQ(hour_short("14:00:00"), "14h");
  // The short form drops the minutes only when they are 00.
  EXPECT_EQ(hour_short("08:30:00"), "08h30");
  EXPECT_EQ(hour_short("08:00"), "08h");
  EXPECT_EQ(hhmm("1400"), "1400");
  EXPECT_EQ(hour_short("1400"), "1400");
  const auto parts = hm("08:30:00");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "08");
  EXPECT_EQ(parts->second, "30");
  EXPECT_FALSE(hm("0830"));
}

TEST(EventSnapshotRecord, RoundTripsAndRequiresEveryKey) {
  const std::vector<EventSnapshot> week = {ev("7", "20250915", "08:00:00", "")};
  const std::string text = json::to_string(week);
  EXPECT_EQ(text,
            R"([{"id":"7","date":"20250915","start":"08:00:00","end":"10:00:00","location":"","title":"Maths"}])");
  auto back = json::from_string<std::vector<EventSnapshot>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, week);
  // An empty location is written and read as a value, but leaving the key out is an error.
  auto short_one = json::from_string<std::vector<EventSnapshot>>(
      R"([{"id":"7","date":"20250915","start":"08:00:00","end":"","title":"Maths"}])");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().message, "missing field `location`");
}

}  // namespace
