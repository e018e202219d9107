#include "src/modules/ical_events.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/ical_reader.hpp"
#include "tests/fakes/agenda.hpp"

namespace {

namespace ical = velk::modules::ical;
using velk::fakes::FakeAgenda;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_FIXTURES) + "/ical/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The school's own export, as a standard exporter writes it: lines folded
// at 75 octets (one of them inside the "â" of "bâtiment"), commas,
// semicolons, backslashes and line breaks escaped.
TEST(PersonalFeedReading, AStandardExportReadsUnfoldedAndUnescaped) {
  const ical::FeedMap events = ical::parse_ical(fixture("school_export.ics"));
  const ical::FeedMap expected = {
      {"1001",
       {"VAZU-1001", "1001", "Algorithmique - CM", "20240916T080000", "20240916T093000",
        "B02, Amphi Kerros; bâtiment Œ"}},
      {"1006",
       {"VAZU-1006", "1006",
        "Réseaux - TP; séance 3, évaluation pratique: routage inter-domaines et filtrage", "20240917T100000",
        "20240917T120000",
        "KE-204 (2e), Laboratoire de réseaux et télécommunications; bâtiment Kerros, aile ouest"}},
      {"1002", {"VAZU-1002", "1002", "Projet C:\\build\nrendu", "20240918T101500", "20240918T120000", ""}},
  };
  EXPECT_EQ(events, expected);
}

// The fake feed in each of its forms reads back the same.
TEST(PersonalFeedReading, EveryFormOfTheFakeFeedGivesTheSameEvents) {
  const std::vector<std::array<std::string, 4>> written = {
      {"1001", "20240916T080000", "20240916T093000", "B02, Amphi Kerros; bâtiment Œ (rez-de-chaussée, aile nord)"},
      {"1002", "20240918T101500", "20240918T120000", "C:\\salle B"},
  };
  const ical::FeedMap plain = ical::parse_ical(FakeAgenda::feed_of(written));
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain.at("1001").location, written[0][3]);
  EXPECT_EQ(plain.at("1002").location, written[1][3]);
  for (const FakeAgenda::FeedForm form : {FakeAgenda::FeedForm{true, false}, FakeAgenda::FeedForm{false, true},
                                          FakeAgenda::FeedForm{true, true}}) {
    const std::string text = FakeAgenda::feed_of(written, form);
    EXPECT_EQ(ical::parse_ical(text), plain) << text;
  }
}

// A folded line after an empty one (a fuzz finding: a UID, an empty line,
// then a line of two leading blanks) reads the same whether the folds are
// joined before or not: the join leaves no line that a second join would
// take for a fold again.
TEST(PersonalFeedReading, JoiningTheFoldsTwiceChangesNothing) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Algorithmique\r\nDTSTART:20240916T080000\r\n"
      "UID:VAZU-100A\r\n\r\n  0T\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string once = velk_core::ical::unfold_lines(text);
  EXPECT_EQ(velk_core::ical::unfold_lines(once), once);
  const ical::FeedMap events = ical::parse_ical(text);
  EXPECT_EQ(ical::parse_ical(once), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.begin()->first, "100A");
}

TEST(PersonalFeedReading, OnlyFinishedIntranetEventsCount) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> ids_and_locations;
  } cases[] = {
      {"bare prefix", "BEGIN:VEVENT\nUID:VAZU-\nLOCATION:A\nEND:VEVENT\n", {{"", "A"}}},
      {"foreign uid", "BEGIN:VEVENT\nUID:vazu-1\nEND:VEVENT\nBEGIN:VEVENT\nUID:other\nEND:VEVENT\n", {}},
      {"no room", "BEGIN:VEVENT\nUID:VAZU-1\nLOCATION: - \nEND:VEVENT\n", {{"1", ""}}},
      {"later wins", "BEGIN:VEVENT\nUID:VAZU-1\nLOCATION:A\nEND:VEVENT\nBEGIN:VEVENT\nUID:VAZU-1\nLOCATION:B\nEND:VEVENT",
       {{"1", "B"}}},
      {"unfinished", "BEGIN:VEVENT\nUID:VAZU-1\nBEGIN:VEVENT\nUID:VAZU-2\nEND:VEVENT\nBEGIN:VEVENT\nUID:VAZU-3\n",
       {{"2", ""}}},
      // An indented line continues the one before it: no event starts there.
      {"indented begin", "BEGIN:VCALENDAR\r\n BEGIN:VEVENT\r\nUID:VAZU-1\r\nEND:VEVENT\r\n", {}},
      // A parameter on the location is not the location line.
      {"parameter", "BEGIN:VEVENT\nUID:VAZU-1\nLOCATION;LANGUAGE=fr:A\nEND:VEVENT\n", {{"1", ""}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> read;
    for (const auto& [id, event] : ical::parse_ical(c.text)) read.emplace_back(id, event.location);
    EXPECT_EQ(read, c.ids_and_locations) << c.name;
  }
}

}  // namespace
