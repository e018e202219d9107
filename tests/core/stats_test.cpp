/*
 * Exercises the timetable statistics from the bottom up: clock text to minutes, a slot to hours, a
 * raw type to its kind, then the sums per kind and per unit that rest on those. The small builders
 * each start from a default one-hour slot and change only the fields a case needs. Expected slices
 * are written out whole, so their order, hours and counts are checked together. The last test
 * fixes the JSON text of a summary record.
 */
#include <gtest/gtest.h>

#include "core/stats.hpp"


namespace velk_core::stats {
// GoogleTest finds PrintTo by argument-dependent lookup, so the overloads have to stand in the
// namespace of the slice types; elsewhere a failed comparison would not use them.
void PrintTo(const KindSlice& s, std::ostream* os) {
  *os << "{" << s.kind << ", " << testing::PrintToString(s.types) << ", " << s.hours << ", " << s.slots << "}";
}
void PrintTo(const UeSlice& s, std::ostream* os) {
  *os << "{" << s.code << ", " << s.label << ", " << s.hours << ", " << s.slots << "}";
}
}  // namespace velk_core::stats

namespace {

using namespace velk_core::stats;
using velk_core::emargement::header::SheetUe;
namespace json = velk_core::json;

// Stands in for the timetable record: the helpers read only these fields.
struct Ev {
  // The defaults last exactly one hour, so each event left as it is adds 1.0 to its slice.
  std::string start = "08:00:00";
  std::string end = "09:00:00";
  std::string event_type = "Cours";
  std::string title = "Maths";
  std::string ue_code;
  std::string location;  // ignored
};

Ev timed(std::string start, std::string end) {
  Ev e;
  e.start = std::move(start);
  e.end = std::move(end);
  return e;
}
Ev typed(std::string type, std::string end = "09:00:00") {
  Ev e;
  e.event_type = std::move(type);
  e.end = std::move(end);
  return e;
}
Ev unit(std::string code, std::string title, std::string end = "09:00:00") {
  Ev e;
  e.ue_code = std::move(code);
  e.title = std::move(title);
  e.end = std::move(end);
  return e;
}

TEST(StatsTimes, MinutesReadTheHourAndForgiveTheMinutes) {
  // Only a leading hour is required, and hour and minutes are not checked for range: "25:61:99"
  // gives 25 * 60 + 61 = 1561, the seconds being ignored. The sign belongs to the hour alone, so
  // "-1:30" is -60 + 30 = -30. The hour 99999999 would need more minutes than 32 bits hold and
  // gives no value.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"08:30:00", 510}, {"8", 480},         {"8:xx", 480},   {"8:", 480},      {"+8:30", 510},
      {"-1:30", -30},    {":30", std::nullopt}, {" 8:30", std::nullopt}, {"", std::nullopt},
      {"h8:00", std::nullopt}, {"25:61:99", 1561}, {"99999999:00", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(minutes(text), want) << '"' << text << '"';
}

TEST(StatsTimes, UnknownOrBackwardLengthsCountOneHour) {
  EXPECT_DOUBLE_EQ(slot_hours(timed("08:00:00", "09:30:00")), 1.5);
  EXPECT_DOUBLE_EQ(slot_hours(timed("08:00:00", "12:15:00")), 4.25);
  // The last pair would be half an hour apart if its hours could be read; as they cannot, it
  // counts as one hour like the others.
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"10:00:00", "10:00:00"}, {"10:00:00", "09:00:00"}, {"10:00:00", ""}, {"", "11:00:00"},
           {"99999999:00", "99999999:30"}}) {
    EXPECT_DOUBLE_EQ(slot_hours(timed(start, end)), 1.0) << start << " - " << end;
  }
}

TEST(StatsKinds, NumberedGroupsFoldIntoTheUsualKinds) {
  // Every trailing number goes, as in "tp 2 4", but a text that is only a number stays. Known
  // names must match whole: "Cours magistral" is not CM.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cours", "CM"},     {"COURS 2", "CM"},   {"td1", "TD"},         {" TD 3 ", "TD"},
      {"tp 2 4", "TP"},    {"Projet", "Projet"}, {"PROJET12", "Projet"}, {"Cours magistral", "Cours magistral"},
      {"Examen", "Examen"}, {"Examen 2", "Examen"}, {" 42 ", "42"},       {"", ""},
      {"  ", ""},           {"Td\u00a02", "TD"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(session_kind(type), want) << '"' << type << '"';
}

TEST(StatsKinds, SlicesCollectRawTypesAndOrderByHoursThenKind) {
  // The blank type adds to no slice, so eight events give seven slots. The TP without an end
  // counts one hour, which makes TP equal to CM at two hours and leaves the order to the kind's
  // name.
  const std::vector<Ev> events = {typed("TD1"),  typed("TD 3"), typed("Cours", "10:00:00"), typed("  "),
                                  typed("TD1"),  typed("Examen", "12:00:00"), typed("TP", ""),
                                  typed("tp 2")};
  const auto slices = kind_slices(events);
  ASSERT_EQ(slices.size(), 4u);
  EXPECT_EQ(slices[0], (KindSlice{"Examen", {"Examen"}, 4.0, 1}));
  EXPECT_EQ(slices[1], (KindSlice{"TD", {"TD 3", "TD1"}, 3.0, 3}));
  EXPECT_EQ(slices[2], (KindSlice{"CM", {"Cours"}, 2.0, 1}));
  EXPECT_EQ(slices[3], (KindSlice{"TP", {"TP", "tp 2"}, 2.0, 2}));

  // TD comes first in the input, so CM in front shows the sort at work and not the input order.
  const auto tied = kind_slices(std::vector<Ev>{typed("TD"), typed("Cours")});
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0].kind, "CM");
  EXPECT_EQ(tied[1].kind, "TD");
}

TEST(StatsUnits, SlicesTakeSheetLabelsAndKeepTitlesApartFromCodes) {
  // For a code listed twice the first label holds. The entry with a blank code labels nothing, and
  // PH2 has no event and so no slice.
  const std::vector<SheetUe> sheet = {{" Mathématiques ", " MA101 "}, {"Autre libellé", "MA101"},
                                      {"Sans code", "  "}, {"Physique", "PH2"}};
  const std::vector<Ev> events = {
      unit("MA101", "Maths", "10:00:00"),
      unit(" MA101", "Algèbre"),
      unit("XX9", "Inconnu"),
      unit("", " Anglais "),
      unit("Anglais", "Anglais"),
      unit("", ""),
  };
  const auto slices = ue_slices(events, sheet);
  // Longest first, then by label with the empty label in front, then by code. XX9 is missing from
  // the sheet and keeps an empty label; its event title is not used instead.
  const std::vector<UeSlice> want = {
      {"MA101", "Mathématiques", 3.0, 2},
      {"", "", 1.0, 1},
      {"Anglais", "", 1.0, 1},
      {"XX9", "", 1.0, 1},
      {"", "Anglais", 1.0, 1},
  };
  EXPECT_EQ(slices, want);
  EXPECT_TRUE(ue_slices(std::vector<Ev>{}, sheet).empty());
}

TEST(StatsUnits, EqualHoursAndLabelsKeepTitlesBeforeCodes) {
  // Both slices are labelled "Anglais"; the title slice stands first.
  const std::vector<SheetUe> sheet = {{"Anglais", "EN1"}};
  // The coded event is passed first and both last one hour, so the expected order cannot come from
  // the input or the hours.
  const auto slices = ue_slices(std::vector<Ev>{unit("EN1", "Cours"), unit("", "Anglais")}, sheet);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].code, "");
  EXPECT_EQ(slices[1].code, "EN1");
}

TEST(MissingRecord, WritesSlotsThenHoursWithAFraction) {
  EXPECT_EQ(json::to_string(Missing{}), R"({"slots":0,"hours":0.0})");
  EXPECT_EQ(json::to_string(Missing{4, 5.5}), R"({"slots":4,"hours":5.5})");
}

}  // namespace
