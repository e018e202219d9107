/*
 * Checks how a week of timetable events becomes the lines of a sheet and how their hours add up.
 * group_sessions sorts the events, joins neighbouring sessions of one course and gives each line a
 * duration without its pauses; total_hours sums those and tells whether some were unknown, and
 * format_duration prints the sum. The last tests find the week of the earliest dated event with
 * integration_week, whose Monday label_rentree takes to fill in missing codes and teachers.
 * Expected lines are written out in full, so sorting and joining are tested together.
 */
#include "core/emargement/lines.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace velk_core::emargement {
// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// SheetLine; moved into the unnamed namespace below, it would no longer be used and failures would
// show raw bytes. An unknown duration prints as a dash, which keeps it distinct from 0.
void PrintTo(const SheetLine& l, std::ostream* os) {
  *os << "{" << l.date << " " << l.code << " " << l.start << "-" << l.end << " \"" << l.teacher << "\" "
      << (l.duration ? std::to_string(*l.duration) : std::string("-")) << " pause " << l.pause << "}";
}
}  // namespace velk_core::emargement

namespace {

using namespace velk_core::emargement;

// The tested functions accept this local type, so they depend on its member names and not on one
// event class. The defaulted equality lets the labelling test check that an event came back
// unchanged.
struct Event {
  std::string title;
  std::string date;
  std::string start;
  std::string end;
  std::string ue_code;
  std::vector<std::string> teachers;
  friend bool operator==(const Event&, const Event&) = default;
};

// The pause defaults to 0 so that a non-zero one stands out in the expected tables.
SheetLine line(std::string date, std::string code, std::string start, std::string end, std::string teacher,
               std::optional<std::uint32_t> duration, std::uint32_t pause = 0) {
  return SheetLine{std::move(date), std::move(code), std::move(start), std::move(end), std::move(teacher), duration,
                   pause};
}

TEST(SheetLines, AWeekOfEventsGivesItsSheetLines) {
  // The events are deliberately out of order. After sorting, ALGO runs 08:00-10:00 and
  // 10:15-12:00, which join to 240 minutes less a 15 minute pause, 225; the session at 12:31 comes
  // 31 minutes later and starts a new line. The two Réunion sessions touch but have no code, so
  // they stay apart. In MATH the session ending at 09:00 lies inside an earlier one and must not
  // pull the end back.
  const std::vector<Event> events = {
      {"Physique", "20240903", "14:00", "16:00", "PHYS", {"Durand", " ", "Petit", "Roux"}},
      {"Algo", "20240902", "10:15", "12:00", "ALGO", {"Martin"}},
      {"Algo", "20240902", "08:00", "10:00", " ALGO ", {" Martin "}},
      {"Algo", "20240902", "12:31", "13:00", "ALGO", {"Martin"}},
      {"Réunion", "20240902", "13:00", "14:00", "", {}},
      {"Réunion", "20240902", "14:00", "15:00", " ", {}},
      {"Maths", "20240904", "09:30", "11:00", "MATH", {"Leroy"}},
      {"Maths", "20240904", "08:00", "10:00", "MATH", {"Leroy"}},
      {"Maths", "20240904", "08:30", "09:00", "MATH", {"Leroy"}},
      {"Anglais", "20240905", "10:00", "09h00", "ANG", {}},
      {"Anglais", "20240905", "x", "y", "ANG", {}},
      {"Anglais", "2024-09-06", "08:00", "09:00", "ANG", {}},
      {"Projet", "20240906", "08:00", "10:00", "PROJ", {}},
      {"Projet", "20240906", "10:00", "11:00", "PROJ", {"Roux"}},
      {"Projet", "20240906", "08:00", "10:00", "PROJ", {"Roux"}},
  };
  // Times that cannot be read become empty and leave the duration unknown. A date not in eight
  // digits is kept as it stands and sorts after the well-formed ones. Durand +2 counts Petit and
  // Roux but not the blank name.
  const std::vector<SheetLine> expected = {
      line("02/09/2024", "ALGO", "08:00", "12:00", "Martin", 225, 15),
      line("02/09/2024", "ALGO", "12:31", "13:00", "Martin", 29),
      line("02/09/2024", "", "13:00", "14:00", "", 60),
      line("02/09/2024", "", "14:00", "15:00", "", 60),
      line("03/09/2024", "PHYS", "14:00", "16:00", "Durand +2", 120),
      line("04/09/2024", "MATH", "08:00", "11:00", "Leroy", 180),
      line("05/09/2024", "ANG", "10:00", "", "", std::nullopt),
      line("05/09/2024", "ANG", "", "", "", std::nullopt),
      line("06/09/2024", "PROJ", "08:00", "10:00", "", 120),
      line("06/09/2024", "PROJ", "08:00", "11:00", "Roux", 180),
      line("2024-09-06", "ANG", "08:00", "09:00", "", 60),
  };
  const std::vector<SheetLine> lines = group_sessions(events);
  EXPECT_EQ(lines, expected);

  const auto [minutes, partial] = total_hours(lines);
  // The known durations are 225, 29, 60, 60, 120, 180, 120, 180 and 60. The two ANG lines without
  // a duration add nothing but make the total partial.
  EXPECT_EQ(minutes, 1034u);
  EXPECT_TRUE(partial);
  EXPECT_EQ(format_duration(minutes), "17:14");
}

TEST(SheetLines, JoiningStopsBeyondAHalfHourGap) {
  struct Case {
    const char* third_start;
    std::size_t lines;
    std::uint32_t pause;
  };
  // A gap of exactly 30 minutes still joins, giving a pause of 15 + 30 = 45; at 31 the first line
  // keeps its 15. The third session names no teacher and can still join Martin's line.
  for (const Case& c : {Case{"12:30", 1, 45}, Case{"12:31", 2, 15}}) {
    const std::vector<Event> events = {
        {"Algo", "20240902", "08:00", "10:00", "ALGO", {"Martin"}},
        {"Algo", "20240902", "10:15", "12:00", "ALGO", {"Martin"}},
        {"Algo", "20240902", c.third_start, "13:00", "ALGO", {}},
    };
    const auto lines = group_sessions(events);
    ASSERT_EQ(lines.size(), c.lines) << c.third_start;
    EXPECT_EQ(lines[0].pause, c.pause) << c.third_start;
  }
}

TEST(SheetLines, TiesAreOrderedByTeachersThenEnd) {
  // Without a code nothing is joined, so the order of the seven lines shows the sort alone.
  // Teacher lists compare before ends, which puts A's 10:00 with C ahead of B's 09:00. The
  // unreadable 7h counts as an empty end and comes first.
  const std::vector<Event> events = {
      {"", "20240902", "08:00", "09:00", "", {"B"}},
      {"", "20240902", "08:00", "10:00", "", {"A", "C"}},
      {"", "20240902", "08:00", "09:30", "", {"A"}},
      {"", "20240902", "08:00", "7h", "", {"A"}},
      {"", "20240902", "08:00", "09:00", "", {"A"}},
      {"", "20240901x", "08:00", "09:00", "", {}},
      {"", "2024090", "08:00", "09:00", "", {}},
  };
  std::vector<std::string> order;
  for (const SheetLine& l : group_sessions(events)) order.push_back(l.date + " " + l.end + " " + l.teacher);
  EXPECT_EQ(order, (std::vector<std::string>{"02/09/2024  A", "02/09/2024 09:00 A", "02/09/2024 09:30 A",
                                             "02/09/2024 10:00 A +1", "02/09/2024 09:00 B", "2024090 09:00 ",
                                             "20240901x 09:00 "}));
}

// The feed ends a session before its start on the next day; the sheet does
// the same, so the night's hours are on the line and in the week's total.
TEST(SheetLines, AnEndBeforeTheStartIsTheNextDays) {
  // From 22:00 to 02:00 is 120 minutes up to midnight and 120 after, 240 in all, counted on the
  // day the session starts. Equal start and end give 0, not a full day.
  const std::vector<Event> events = {
      {"Veille", "20240902", "22:00", "02:00", "NUIT", {"Martin"}},
      {"Garde", "20240903", "23:30", "00:00", "NUIT", {}},
      {"Pointage", "20240904", "12:00", "12:00", "RH", {}},
      {"Algo", "20240905", "08:00", "10:00", "ALGO", {}},
  };
  const std::vector<SheetLine> expected = {
      line("02/09/2024", "NUIT", "22:00", "02:00", "Martin", 240),
      line("03/09/2024", "NUIT", "23:30", "00:00", "", 30),
      line("04/09/2024", "RH", "12:00", "12:00", "", 0),
      line("05/09/2024", "ALGO", "08:00", "10:00", "", 120),
  };
  const std::vector<SheetLine> lines = group_sessions(events);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(total_hours(lines), (std::pair<std::uint32_t, bool>{390, false}));
  EXPECT_EQ(format_duration(total_hours(lines).first), "6:30");
}

TEST(SheetLines, EmptyInputAndDurations) {
  EXPECT_TRUE(group_sessions(std::vector<Event>{}).empty());
  EXPECT_EQ(total_hours({}), (std::pair<std::uint32_t, bool>{0, false}));
  // Minutes are padded to two digits and hours are not: 605 is ten hours and five minutes, 10:05.
  for (auto [m, text] : std::vector<std::pair<std::uint32_t, std::string>>{{0, "0:00"}, {90, "1:30"}, {605, "10:05"},
                                                                            {59, "0:59"}})
    EXPECT_EQ(format_duration(m), text);
}

TEST(FirstWeek, IsTheWeekOfTheEarliestDatedEvent) {
  std::vector<Event> events = {{"", "20241007", "", "", "", {}},
                               {"", "2024-08-01", "", "", "", {}},
                               {"", "20240905", "", "", "", {}},
                               {"", "20240910", "", "", "", {}}};
  // 5 September 2024 is the earliest well-formed date, and the answer is the Monday of its week.
  // The August date is earlier but has hyphens, so it is ignored; with no usable date there is no
  // week.
  EXPECT_EQ(integration_week(events), "20240902");
  EXPECT_FALSE(integration_week(std::vector<Event>{{"", "bad", "", "", "", {}}}));
}

TEST(FirstWeek, UnlabelledSessionsOfThatWeekGetTheWelcomeLabels) {
  const std::vector<Event> events = {
      {"Accueil", "20240902", "08:00", "10:00", " ", {" "}},
      {"Algo", "20240903", "08:00", "10:00", "ALGO", {"Martin"}},
      {"Visite", "20240906", "08:00", "10:00", "VIS", {}},
      {"Accueil", "20240909", "08:00", "10:00", "", {}},
      {"Accueil", "2024-09-02", "08:00", "10:00", "", {}},
  };
  const std::vector<Event> labelled = label_rentree(events, "20240902");
  // Stops here if an event was lost, since the checks below index into the result.
  ASSERT_EQ(labelled.size(), events.size());
  EXPECT_EQ(labelled[0].ue_code, "Rentrée");
  EXPECT_EQ(labelled[0].teachers, (std::vector<std::string>{"Scolarité"}));
  EXPECT_EQ(labelled[1], events[1]);
  // Code and teachers are filled independently: this event keeps its own code and gains just the
  // teacher. The next two stay untouched, one dated the following Monday and the other with a date
  // in the wrong form.
  EXPECT_EQ(labelled[2].ue_code, "VIS");
  EXPECT_EQ(labelled[2].teachers, (std::vector<std::string>{"Scolarité"}));
  EXPECT_EQ(labelled[3], events[3]);
  EXPECT_EQ(labelled[4], events[4]);
}

}  // namespace
