/*
 * Checks how enrolments are extracted from a page, ordered, and matched against a given day.
 * parse_parcours_at pairs each accepted link with a period that follows it, sorts the result
 * newest first and returns an index to the current entry. The programme name is read separately by
 * formation_name and copied into the enrolments, and ymd turns the day/month/year texts into
 * values that can be compared. Passing the day in as text keeps these results independent of the
 * clock.
 */
#include "core/profile/parcours.hpp"

#include <gtest/gtest.h>

#include "tests/core/profile/fixture.hpp"

namespace velk_core::profile::parcours {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the namespace of
// Inscription. Failed comparisons then show JSON instead of raw bytes.
void PrintTo(const Inscription& i, std::ostream* os) { *os << json::to_string(i); }
}  // namespace velk_core::profile::parcours

namespace {

using namespace velk_core;
using velk_test::profile::read_fixture;
using profile::parcours::formation_name;
using profile::parcours::Inscription;
using profile::parcours::parse_parcours_at;
using profile::parcours::ymd;
using profile::parcours::Ymd;

// One enrolment link and its period cell.
std::string row(std::string_view link, std::string_view period = "Du 01/09/2023 au 31/08/2024") {
  // The default period lets a case vary the link alone. Rows built with it share the same start
  // and end, so their order in the result comes from the year in the link.
  return "<tr><td><a href=\"#\">" + std::string(link) + "</a></td><td>" + std::string(period) + "</td></tr>\n";
}

// Reduces each enrolment to text such as "2023 A2", so the tables can check order and acceptance
// without repeating names and dates.
std::vector<std::string> year_levels(const std::vector<Inscription>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(std::to_string(i.year) + " " + i.level);
  return out;
}

TEST(EnrolmentPath, FixtureGivesEnrolmentsNewestFirstWithTheProgrammeName) {
  const auto parsed = parse_parcours_at(read_fixture("parcours.html"), "15/03/2024");
  const std::string f = "Diplôme d'INGÉNIEUR généraliste";
  // The doubled 2023 row collapses; the 2021 link's period lies too far away.
  const std::vector<Inscription> expected = {
      {f, 2024, "A3", "02/09/2024", "31/08/2025"},
      {f, 2023, "A2", "01/09/2023", "30/06/2024"},
      {f, 2022, "A1", "01/09/2022", "31/08/2023"},
  };
  EXPECT_EQ(parsed.inscriptions, expected);
  // The index counts in the sorted list: 15/03/2024 lies between 01/09/2023 and 30/06/2024, which
  // is the second entry.
  EXPECT_EQ(parsed.current, 1u);
}

TEST(EnrolmentPath, CurrentEnrolmentFollowsToday) {
  const auto page = read_fixture("parcours.html");
  const struct {
    const char* today;
    // An index into the newest-first list, not a year. It is nullopt when today's text cannot be
    // read as a date.
    std::optional<std::size_t> current;
  } cases[] = {
      {"15/03/2024", 1},   // inside A2 although A3 is newer
      {"01/09/2023", 1},   // first day included
      {"30/06/2024", 1},   // last day included
      {"02/09/2024", 0},   // first day of A3
      {"15/07/2024", 0},   // summer gap: the latest start
      {"01/01/2030", 0},   // after everything: the latest start
      {"01/01/2000", 0},   // before everything: the latest start too
      {"2024-03-15", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_parcours_at(page, c.today).current, c.current) << c.today;
  }
}

TEST(EnrolmentPath, CurrentEnrolmentWithoutMatchingPeriod) {
  // A lone enrolment is current whatever its period.
  EXPECT_EQ(parse_parcours_at(row("2020 - A1", "Du 01/09/2020 au 31/08/2021"), "01/01/2030").current, 0u);
  // Equal starts: the later one in the list wins.
  const auto twins = parse_parcours_at(row("2023 - A2") + row("2023 - Césure"), "01/01/2030");
  EXPECT_EQ(year_levels(twins.inscriptions), (std::vector<std::string>{"2023 A2", "2023 Césure"}));
  // Both periods ended before 2030, so the choice falls back to the latest start. The two starts
  // are equal, and the tie goes to index 1.
  EXPECT_EQ(twins.current, 1u);
  // A start written in other digits does not read and loses to any readable one.
  const auto odd = parse_parcours_at(row("2024 - A3", "Du ٠١/٠٩/٢٠٢٤ au 31/08/2025") + row("2023 - A2"), "01/01/2030");
  // Both rows must survive parsing for the next check to mean anything. The 2024 entry sorts first
  // by its year, yet its unreadable start loses to index 1.
  ASSERT_EQ(odd.inscriptions.size(), 2u);
  EXPECT_EQ(odd.current, 1u);
  // No enrolment, no current one.
  EXPECT_FALSE(parse_parcours_at("<html></html>", "01/01/2024").current);
}

TEST(EnrolmentPath, RowsAreReadOnlyWhenLinkAndPeriodHaveTheExpectedShape) {
  // One character more than the gap allowed between a link and its period, before counting the
  // cell tags.
  const std::string far(601, 'x');
  const struct {
    std::string page;
    std::vector<std::string> expected;
  } cases[] = {
      {row("2023 - A2") + row("2023 - A2"), {"2023 A2"}},
      {row("2023 - A2") + row("2023 - Césure"), {"2023 A2", "2023 Césure"}},
      {row("2023 - X") + row("2023 - Y") + row("2023 - X"), {"2023 X", "2023 Y", "2023 X"}},
      {row("2021 - A1") + row("2023 - A3") + row("2022 - A2"), {"2023 A3", "2022 A2", "2021 A1"}},
      {row("2023 -   Prépa intégrée  "), {"2023 Prépa intégrée"}},
      {row("  2023-A2"), {"2023 A2"}},
      // Levels with characters outside the class cannot reach the closing tag.
      {row("2023 - A2-bis"), {}},
      {row("2023 - L'année"), {}},
      {row("2023 - M1.2"), {}},
      {row("2023 - Œuvre"), {}},
      {row("2023 - "), {}},
      {row("20234 - A2"), {}},
      {row("٢٠٢٣ - A2"), {}},  // \d takes these, the year reader does not
      // The period: within 600 characters, only white space and tags between the dates.
      {row("2023 - A2", far + "Du 01/09/2023 au 31/08/2024"), {}},
      {row("2023 - A2", std::string(590, 'x') + "Du 01/09/2023 au 31/08/2024"), {"2023 A2"}},
      {row("2023 - A2", "Du 01/09/2023</td>\n<td> <b>au</b> 31/08/2024"), {}},
      {row("2023 - A2", "Du 01/09/2023</td>\n<td> <i></i>au 31/08/2024"), {"2023 A2"}},
      {row("2023 - A2", "Du 01/09/2023 jusqu'au 31/08/2024"), {}},
      {row("2023 - A2", "du 01/09/2023 au 31/08/2024"), {}},
      {row("2023 - A2", "Du 1/09/2023 au 31/08/2024"), {}},
      // A link without a period takes the next one, and the next link loses it.
      {row("2024 - A3", "") + row("2023 - A2"), {"2024 A3"}},
  };
  // Only neighbouring repeats collapse, so X, Y, X stays three entries, and entries of the same
  // year keep their page order. In the accepted long-gap case, 590 filler characters and the nine
  // of the cell tags make 599, just inside the limit of 600.
  for (const auto& c : cases) {
    EXPECT_EQ(year_levels(parse_parcours_at(c.page, "01/01/2024").inscriptions), c.expected) << c.page;
  }
  const auto borrowed = parse_parcours_at(row("2024 - A3", "") + row("2023 - A2", "Du 02/09/2023 au 30/06/2024"),
                                          "01/01/2024");
  ASSERT_EQ(borrowed.inscriptions.size(), 1u);
  // The start shows where the period came from: the 2024 link took the dates of the 2023 row,
  // which leaves that row's link without any.
  EXPECT_EQ(borrowed.inscriptions[0].start, "02/09/2023");
}

TEST(EnrolmentPath, ProgrammeNameComesFromTheFirstQualifyingProcessField) {
  // Builds an input whose id ends in the suffix the parser looks for. The value goes in unescaped,
  // so a case can test how entities are treated.
  auto field = [](std::string_view value) {
    return "<input type=\"hidden\" id=\"x_ProcessNom\" value=\"" + std::string(value) + "\">";
  };
  const struct {
    std::string page;
    const char* expected;
  } cases[] = {
      {field("Inscription administrative") + field("Cycle ingénieur"), "Cycle ingénieur"},
      {field("DIPLÔME D'INGÉNIEUR"), "DIPLÔME D'INGÉNIEUR"},
      {field("Inscription - Inscription -   FISE - Brest  "), "FISE - Brest"},
      {field("inscription - FISE"), "inscription - FISE"},
      {field("Cycle - Inscription - FISE"), "Cycle - Inscription - FISE"},
      {field("Inscription - Ingénieur"), "Ingénieur"},
      {field("Cycle ing&eacute;nieur"), ""},  // taken undecoded
      {field("Mastère spécialisé"), ""},
      {field("FISE-A2"), ""},
      {"<input id=\"A_PROCESSNOM\" name=\"n\" value=\"Cycle ingénieur\">", "Cycle ingénieur"},
      // The value must sit in the same tag.
      {"<input id=\"x_ProcessNom\"><input value=\"Cycle ingénieur\">", ""},
      {"", ""},
  };
  // Fields that do not qualify are skipped, so a later one can still supply the name. A leading
  // "Inscription - " is stripped repeatedly, in that exact case and only at the front, and the
  // remainder is trimmed.
  for (const auto& c : cases) EXPECT_EQ(formation_name(c.page), c.expected) << c.page;

  const auto parsed = parse_parcours_at(field("Mastère") + row("2023 - A2"), "01/01/2024");
  ASSERT_EQ(parsed.inscriptions.size(), 1u);
  // A missing programme name does not discard the enrolment; it is kept with an empty formation.
  EXPECT_EQ(parsed.inscriptions[0].formation, "");
}

TEST(EnrolmentPath, DatesReadAsPlainDayMonthYear) {
  const struct {
    const char* text;
    std::optional<Ymd> expected;
  } cases[] = {
      {"15/03/2024", Ymd{2024, 3, 15}},
      {"1/2/2024", Ymd{2024, 2, 1}},
      {"+1/+02/+2024", Ymd{2024, 2, 1}},
      {"31/02/2024", Ymd{2024, 2, 31}},
      {"1/13/2024", Ymd{2024, 13, 1}},
      {"1/2/2024/junk", Ymd{2024, 2, 1}},
      {"255/255/65535", Ymd{65535, 255, 255}},
      {"256/1/2024", std::nullopt},
      {"1/1/65536", std::nullopt},
      {"1/2", std::nullopt},
      {"1//2024", std::nullopt},
      {"1/2/", std::nullopt},
      {" 1/2/2024", std::nullopt},
      {"1/2/2024 ", std::nullopt},
      {"-1/2/2024", std::nullopt},
      {"-0/2/2024", std::nullopt},
      {"++1/2/2024", std::nullopt},
      {"+/2/2024", std::nullopt},
      {"", std::nullopt},
  };
  // Reading is numeric, not calendrical: 31/02/2024 and month 13 pass. Day and month stop at 255
  // and the year at 65535, each part may carry one plus sign, and anything after a third slash is
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(ymd(c.text), c.expected) << c.text;
  // Ordering goes by year, then month, then day. Compared as text, "31/12/2023" would come after
  // "01/01/2024".
  EXPECT_LT(*ymd("31/12/2023"), *ymd("01/01/2024"));
  EXPECT_LT(*ymd("30/01/2024"), *ymd("01/02/2024"));
}

TEST(EnrolmentPath, TodayIsWrittenTheWayDatesAreRead) {
  // This one reads the real clock, so the test checks the shape of the text and not its value.
  const std::string today = profile::current_date();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[2], '/');
  EXPECT_EQ(today[5], '/');
  EXPECT_TRUE(ymd(today).has_value());
}

TEST(EnrolmentRecord, JsonFormKeepsFieldOrderAndRequiresEveryKey) {
  const Inscription i{"FISE", 2024, "A3", "02/09/2024", "31/08/2025"};
  const std::string text = json::to_string(i);
  EXPECT_EQ(text, R"({"formation":"FISE","year":2024,"level":"A3","start":"02/09/2024","end":"31/08/2025"})");
  // Keys may come in any order and an unknown key is ignored, although writing uses a fixed order.
  const auto back = json::from_string<Inscription>(R"({"end":"31/08/2025","start":"02/09/2024","extra":1,)"
                                                   R"("level":"A3","year":2024,"formation":"FISE"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, i);

  const auto missing = json::from_string<Inscription>(R"({"formation":"","level":"A3","start":"","end":""})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `year`");
  // A repeated key is an error rather than a case of the last value winning. Below, 70000 is
  // refused because it does not fit the year.
  EXPECT_FALSE(json::from_string<Inscription>(R"({"formation":"","year":2024,"year":2025,"level":"A3","start":"","end":""})"));
  EXPECT_FALSE(json::from_string<Inscription>(R"({"formation":"","year":70000,"level":"A3","start":"","end":""})"));
}

}  // namespace
