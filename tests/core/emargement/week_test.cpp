/*
 * Checks the date and time helpers: finding the Monday-to-Friday span and ISO week of a yyyymmdd
 * date, printing dates, and turning clock texts into minutes since midnight and back.
 */
#include "core/emargement/week.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_core::emargement::week;

TEST(IsoWeek, DaysBelongToTheWeekOfTheirMonday) {
  struct Case {
    const char* date;
    WeekSpan span;
  };
  // The week takes the year of its Thursday: 30 December 2024 falls in week 1 of 2025, and 3
  // January 2021 in week 53 of 2020. Printed years are not padded ("998"), but the Monday key is
  // ("09981231").
  const std::vector<Case> cases = {
      {"20240902", {"02/09/2024", "06/09/2024", "20240902", 2024, 36}},
      {"20240908", {"02/09/2024", "06/09/2024", "20240902", 2024, 36}},  // Sunday
      {"20241230", {"30/12/2024", "03/01/2025", "20241230", 2025, 1}},
      {"20241231", {"30/12/2024", "03/01/2025", "20241230", 2025, 1}},
      {"20210103", {"28/12/2020", "01/01/2021", "20201228", 2020, 53}},
      {"20240229", {"26/02/2024", "01/03/2024", "20240226", 2024, 9}},
      {"09990105", {"31/12/998", "04/01/999", "09981231", 999, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_week(c.date), c.span) << c.date;
}

TEST(IsoWeek, TextsThatAreNoSheetDateGiveNothingAndPrintUnchanged) {
  // The last text has eight characters including a sign, so checking the length alone would not
  // refuse it.
  for (const char* text : {"", "2024-09-02", "20241302", "20230230", "2024090", "202409021", "2024O902", "+2024090"}) {
    EXPECT_FALSE(iso_week(text)) << text;
    EXPECT_EQ(format_date(text), text);
    EXPECT_FALSE(is_sheet_date(text)) << text;
  }
  EXPECT_EQ(format_date("20240902"), "02/09/2024");
}

TEST(ParseHm, ReadsHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> minutes;
  };
  // Single digits, surrounding spaces, a plus sign and trailing seconds are accepted. An hour too
  // large for an integer gives nothing instead of wrapping.
  const std::vector<Case> cases = {
      {"08:30", 510},        {"8:5", 485},         {" 08 : 30 ", 510},    {"08:30:00", 510},
      {"+8:00", 480},        {"00:00", 0},         {"23:59", 1439},       {"24:00", std::nullopt},
      {"12:60", std::nullopt}, {"08h30", std::nullopt}, {"08:", std::nullopt}, {"0830", std::nullopt},
      {"-1:00", std::nullopt}, {"+:30", std::nullopt}, {":30", std::nullopt}, {"8:3a", std::nullopt},
      {"99999999999999999999:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hm(c.text), c.minutes) << c.text;
  EXPECT_EQ(format_hm(510), "08:30");
  EXPECT_EQ(format_hm(0), "00:00");
}

}  // namespace
