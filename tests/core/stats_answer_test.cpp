#include "core/stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace stats = velk_core::stats;
using velk_core::models::AgendaEvent;
using velk_core::emargement::header::SheetUe;

AgendaEvent ev(std::string id, std::string date, std::string start, std::string end) {
  AgendaEvent e;
  e.id = std::move(id);
  e.date = std::move(date);
  e.start = std::move(start);
  e.end = std::move(end);
  e.title = "Cours";
  e.location = "A101";
  e.event_type = "CM";
  e.ue_code = "UE1";
  e.teachers = {"Prof"};
  return e;
}

stats::StatsResponse of(std::vector<AgendaEvent> events, const std::vector<SheetUe>& ues = {}) {
  return stats::build_stats_response(std::move(events), ues);
}

TEST(StatsAnswer, EmptyYearWritesEveryMemberInOrderWithPlaceholders) {
  EXPECT_EQ(stats::to_json(of({})),
            R"({"total_hours":0.0,"total_events":0,"weeks_covered":0,"top_teachers":[],"ue_hours":[],)"
            R"("event_type_hours":[],"top_rooms":[],"busiest_day":["—",0.0],"avg_weekly_hours":0.0,)"
            R"("longest_day":["—",0.0],"longest_gap_minutes":0,"longest_gap_date":"","earliest_start":"—",)"
            R"("latest_end":"—","most_common_day":["—",0],"friday_5pm_rate":0.0,"zero_course_streak_days":0,)"
            R"("missing_ue":{"slots":0,"hours":0.0},"missing_teacher":{"slots":0,"hours":0.0},)"
            R"("missing_room":{"slots":0,"hours":0.0},"missing_type":{"slots":0,"hours":0.0},"ue_from_sheet":false})");
}

TEST(StatsAnswer, PairsAndTriplesAreArrays) {
  auto e = ev("1", "20250310", "08:00:00", "09:30:00");
  e.event_type = "TD 2";
  const auto json = stats::to_json(of({e}, {{"Maths", "UE1"}}));
  EXPECT_NE(json.find(R"("top_teachers":[["Prof",1.5]])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ue_hours":[["Maths",1.5,"UE1"]])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("event_type_hours":[["TD",1.5,["TD 2"]]])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("top_rooms":[["A101",1]])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("busiest_day":["Lundi",1.5])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("longest_day":["10/03/2025",1.5])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("most_common_day":["Lundi",1])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("ue_from_sheet":true)"), std::string::npos) << json;
}

// Teacher, room, unit and kind texts come from the intranet: whatever they
// hold, the answer stays one JSON document that reads back to the same
// numbers and names.
TEST(StatsAnswer, OutsideTextsAreEscapedAndReadBack) {
  auto e = ev("1", "20250310", "08:00:00", "09:30:00");
  e.teachers = {"Dupont \"Jo\" \\ </script>"};
  e.location = "A1\x01\n\u2028";
  e.event_type = "TD \"2\"";
  const auto response = of({e}, {{"Maths \"avanc\u00e9es\"", "UE\t1"}});
  const auto json = stats::to_json(response);
  EXPECT_NE(json.find(R"("top_teachers":[["Dupont \"Jo\" \\ </script>",1.5]])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("top_rooms":[["A1\u0001\n)"), std::string::npos) << json;
  const auto back = velk_core::json::from_string<stats::StatsResponse>(json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, response);
}

TEST(StatsAnswer, LongestGapTakesTheEarlierDateOnATie) {
  struct Case {
    const char* second_on_tenth;
    std::int32_t gap;
    const char* date;
  };
  for (const Case c : {Case{"11:00:00", 180, "12/03/2025"}, Case{"12:00:00", 180, "10/03/2025"}}) {
    std::string end = std::to_string(std::stoi(c.second_on_tenth) + 1) + ":00:00";
    const auto r = of({ev("a", "20250312", "08:00", "10:00"), ev("b", "20250312", "13:00", "15:00"),
                       ev("c", "20250310", "08:00", "09:00"), ev("d", "20250310", c.second_on_tenth, end)});
    EXPECT_EQ(r.longest_gap_minutes, c.gap) << c.second_on_tenth;
    EXPECT_EQ(r.longest_gap_date, c.date) << c.second_on_tenth;
  }
  // A short class inside a long one: the break is measured from the short one's end.
  const auto nested = of({ev("a", "20250312", "08:00", "12:00"), ev("b", "20250312", "09:00", "10:00"),
                          ev("c", "20250312", "13:00", "14:00")});
  EXPECT_EQ(nested.longest_gap_minutes, 180);
  // Overlaps only: no break.
  const auto overlap = of({ev("a", "20250312", "08:00", "12:00"), ev("b", "20250312", "09:00", "13:00")});
  EXPECT_EQ(overlap.longest_gap_minutes, 0);
  EXPECT_EQ(overlap.longest_gap_date, "");
}

TEST(StatsAnswer, LateFridays) {
  struct Case {
    const char* start;
    const char* end;
    double rate;
  };
  for (const Case c : {Case{"16:00", "17:00", 0.0}, Case{"17:00", "18:00", 100.0}, Case{"15:00", "18:00", 100.0}}) {
    EXPECT_EQ(of({ev("f", "20250314", c.start, c.end)}).friday_5pm_rate, c.rate) << c.start << "-" << c.end;
  }
  // One late Friday of three: divided first, then multiplied.
  const auto third = of({ev("a", "20250307", "17:00", "18:00"), ev("b", "20250314", "08:00", "09:00"),
                         ev("c", "20250321", "08:00", "09:00"), ev("d", "20250321", "10:00", "11:00")});
  EXPECT_EQ(third.friday_5pm_rate, 1.0 / 3.0 * 100.0);
  EXPECT_NE(stats::to_json(third).find(R"("friday_5pm_rate":33.33333333333333,)"), std::string::npos);
}

TEST(StatsAnswer, EarliestStartAndLatestEnd) {
  struct Case {
    std::vector<AgendaEvent> events;
    const char* earliest;
    const char* latest;
  };
  const std::vector<Case> cases = {
      {{ev("a", "20250310", "00:00", "01:00")}, "00h00", "01h00"},
      {{ev("a", "20250310", "23:00", "00:00")}, "23h00", "—"},
      {{ev("a", "20250310", "08:05", "17:45:00"), ev("b", "20250311", "09:00", "10:00")}, "08h05", "17h45"},
      {{ev("a", "20250310", "", "")}, "—", "—"},
      {{ev("a", "20250310", "25:00", "26:00")}, "—", "—"},
  };
  for (const auto& c : cases) {
    const auto r = of(c.events);
    EXPECT_EQ(r.earliest_start, c.earliest) << c.events.front().start;
    EXPECT_EQ(r.latest_end, c.latest) << c.events.front().end;
  }
}

TEST(StatsAnswer, ZeroCourseStreak) {
  EXPECT_EQ(of({ev("a", "20250310", "08:00", "09:00"), ev("b", "20250310", "10:00", "11:00")}).zero_course_streak_days,
            0);
  EXPECT_EQ(of({ev("a", "20250310", "08:00", "09:00"), ev("b", "20250317", "08:00", "09:00")}).zero_course_streak_days,
            6);
  EXPECT_EQ(of({ev("a", "20250314", "08:00", "09:00"), ev("b", "20250317", "08:00", "09:00"),
                ev("c", "20250318", "08:00", "09:00"), ev("x", "garbage", "08:00", "09:00")})
                .zero_course_streak_days,
            2);
}

TEST(StatsAnswer, TiesGoToTheEarlierWeekdayAndDate) {
  // Tuesday 11 and Monday 17 March: two hours each.
  const auto r = of({ev("a", "20250311", "08:00", "10:00"), ev("b", "20250317", "08:00", "10:00")});
  EXPECT_EQ(r.busiest_day, (std::pair<std::string, double>{"Lundi", 2.0}));
  EXPECT_EQ(r.most_common_day, (std::pair<std::string, std::size_t>{"Lundi", 1}));
  EXPECT_EQ(r.longest_day, (std::pair<std::string, double>{"11/03/2025", 2.0}));
  // Two classes on one Thursday count one day.
  const auto days = of({ev("a", "20250313", "08:00", "09:00"), ev("b", "20250313", "10:00", "11:00"),
                        ev("c", "20250310", "08:00", "12:00")});
  EXPECT_EQ(days.most_common_day, (std::pair<std::string, std::size_t>{"Lundi", 1}));
  EXPECT_EQ(days.busiest_day.first, "Lundi");
}

TEST(StatsAnswer, DuplicatesAndHoursOfIncompleteEvents) {
  const auto r = of({ev("1", "20250310", "08:00", "10:00"), ev("1", "20250310", "08:00", "12:00"),
                     ev("1", "20250311", "08:00", "10:00"), ev("2", "20250312", "", ""),
                     ev("3", "20250313", "10:00", "")});
  EXPECT_EQ(r.total_events, 4u);
  EXPECT_EQ(r.total_hours, 6.0);
  EXPECT_EQ(r.latest_end, "11h00");  // 10:00 without end holds 10:00-11:00
  EXPECT_EQ(r.weeks_covered, 1u);
  EXPECT_EQ(r.avg_weekly_hours, 6.0);
}

TEST(StatsAnswer, IsoWeeksAcrossTheNewYear) {
  // Sunday 29 Dec 2024 is in week 52 of 2024; Monday 30 Dec and Friday 3 Jan in week 1 of 2025.
  const auto r = of({ev("a", "20241229", "08:00", "09:00"), ev("b", "20241230", "08:00", "09:00"),
                     ev("c", "20250103", "08:00", "09:00"), ev("d", "2025-01-03", "08:00", "09:00")});
  EXPECT_EQ(r.weeks_covered, 2u);
  EXPECT_EQ(r.avg_weekly_hours, 2.0);
}

TEST(StatsAnswer, UnreadableDateCountsOnlyWhereAnyTextDoes) {
  auto odd = ev("x", "mardi", "07:00", "19:00");
  const auto r = of({odd, ev("a", "20250314", "17:00", "18:00")});
  EXPECT_EQ(r.total_hours, 13.0);
  EXPECT_EQ(r.longest_day, (std::pair<std::string, double>{"mardi", 12.0}));
  EXPECT_EQ(r.earliest_start, "07h00");
  EXPECT_EQ(r.latest_end, "19h00");
  EXPECT_EQ(r.weeks_covered, 1u);
  EXPECT_EQ(r.busiest_day, (std::pair<std::string, double>{"Vendredi", 1.0}));
  EXPECT_EQ(r.most_common_day, (std::pair<std::string, std::size_t>{"Vendredi", 1}));
  EXPECT_EQ(r.friday_5pm_rate, 100.0);
}

TEST(StatsAnswer, TopTeachersAndRoomsAreCutAndTieBrokenByName) {
  std::vector<AgendaEvent> events;
  for (int i = 0; i < 11; ++i) {
    auto e = ev("t" + std::to_string(i), "20250310", "08:00", i < 2 ? "10:00" : "09:00");
    e.teachers = {" T" + std::string(1, static_cast<char>('k' - i)) + " ", ""};
    e.location = "R" + std::string(1, static_cast<char>('a' + i % 3));
    events.push_back(e);
  }
  const auto r = of(events);
  ASSERT_EQ(r.top_teachers.size(), 10u);
  EXPECT_EQ(r.top_teachers[0], (std::pair<std::string, double>{"Tj", 2.0}));
  EXPECT_EQ(r.top_teachers[1], (std::pair<std::string, double>{"Tk", 2.0}));
  EXPECT_EQ(r.top_teachers[2].first, "Ta");
  EXPECT_EQ(r.top_teachers[9].first, "Th");
  EXPECT_EQ(r.top_rooms, (std::vector<std::pair<std::string, std::size_t>>{{"Ra", 4}, {"Rb", 4}, {"Rc", 3}}));
  EXPECT_EQ(r.missing_teacher.slots, 0u);
}

TEST(StatsAnswer, UnitsAndWhatIsMissing) {
  auto untitled = ev("a", "20250310", "08:00", "10:00");
  untitled.ue_code = " ";
  untitled.title = "Anglais";
  untitled.teachers = {" "};
  untitled.location = "  ";
  untitled.event_type = "";
  auto unlisted = ev("b", "20250310", "10:00", "11:00");
  unlisted.ue_code = "UE9";
  const auto r = of({untitled, unlisted}, {{"Maths", "UE1"}});
  EXPECT_EQ(r.ue_hours, (std::vector<stats::UeHours>{{"Anglais", 2.0, ""}, {"", 1.0, "UE9"}}));
  EXPECT_EQ(r.missing_ue, (velk_core::stats::Missing{1, 2.0}));
  EXPECT_EQ(r.missing_teacher, (velk_core::stats::Missing{1, 2.0}));
  EXPECT_EQ(r.missing_room, (velk_core::stats::Missing{1, 2.0}));
  EXPECT_EQ(r.missing_type, (velk_core::stats::Missing{1, 2.0}));
  // A room of blanks is still a room in the ranking.
  EXPECT_EQ(r.top_rooms, (std::vector<std::pair<std::string, std::size_t>>{{"  ", 1}, {"A101", 1}}));
  EXPECT_EQ(r.event_type_hours.size(), 1u);
  EXPECT_TRUE(r.ue_from_sheet);
  EXPECT_FALSE(of({unlisted}, {{"Maths", " "}, {"Physique", ""}}).ue_from_sheet);

  std::vector<AgendaEvent> many;
  for (int i = 0; i < 25; ++i) {
    auto e = ev(std::to_string(i), "20250310", "08:00", "09:00");
    e.ue_code = "UE" + std::to_string(i);
    many.push_back(e);
  }
  EXPECT_EQ(of(many).ue_hours.size(), 20u);
}

TEST(StatsReaders, DatesTimesAndPrettyDates) {
  EXPECT_TRUE(stats::parse_date("20240229"));
  for (const char* bad : {"20250229", "2025031", "202503100", "2025-3-1", "20251301", "20250300", "+2025031"}) {
    EXPECT_FALSE(stats::parse_date(bad)) << bad;
  }
  struct Time {
    const char* text;
    std::optional<std::int32_t> minutes;
  };
  for (const Time t : {Time{"08:30:00", 510}, Time{"8", 480}, Time{"8:xx", 480}, Time{"", std::nullopt},
                       Time{":30", std::nullopt}, Time{"xx:30", std::nullopt}}) {
    EXPECT_EQ(stats::to_minutes(t.text), t.minutes) << t.text;
  }
  EXPECT_EQ(stats::pretty_date("20250312"), "12/03/2025");
  EXPECT_EQ(stats::pretty_date("2025312"), "2025312");
  EXPECT_EQ(stats::pretty_date(""), "");
}

}  // namespace
