/*
 * Checks how a profile and two names become the header of a sheet, or the list of gaps that
 * prevent it. The function compose_header returns either a complete header or its gaps, never a
 * partly filled header, and each gap pairs a field with a reason: unwritten, misread or in
 * conflict. The tests start from one complete profile and change a single value at a time, so an
 * expected gap can come only from that change.
 */
#include "core/emargement/composed.hpp"

#include <gtest/gtest.h>

#include "tests/support/profile_shape.hpp"

namespace {

using namespace velk_core::emargement::composed;
using velk_core::emargement::header::SheetHeader;
using namespace velk::testing::profile_shape;

// The field still carries a reading, "a", yet the rows using it expect a Conflict gap: a disputed
// value is not used even when one is there.
ProfileField disputed() { return {Conflict{{"a", "b"}}, FieldReading{"a"}}; }

Profile full() {
  // In order: year, second-year TAF, third-year TAF, campus. The year decides which TAF is read,
  // so FISE A2 takes "ilsd" and FISE A3 takes "DCL".
  return {read("2024-2025 - FISE A2"), read("ilsd - Ingénierie logicielle"), read("DCL"), read("centre")};
}

// Gives an empty list for success, so tables can compare the gaps of both outcomes without reading
// the error of a composed header.
std::vector<HeaderGap> gaps_of(const Composed& c) { return c.ok() ? std::vector<HeaderGap>{} : c.error(); }

TEST(ComposedHeader, AFullProfileGivesAHeaderWithoutContractOrUnits) {
  const Composed c = compose_header(full(), " Léa ", " DUPONT ");
  ASSERT_TRUE(c.ok()) << gaps_of(c).size();
  // Names are trimmed and the last name comes first, though it is passed last. The formation is
  // what follows the dash of the year, and the TAF is what precedes the dash of its field, in
  // upper case. The contract and the units stay empty.
  EXPECT_EQ(*c, (SheetHeader{"DUPONT", "Léa", "FISE A2", "ILSD", "CENTRE", "", {}}));
}

TEST(ComposedHeader, BlankNamesAndAnEmptyProfileListTheGapsInOrder) {
  // Four gaps and not five: with no year it is unknown which TAF field applies, so no TAF gap is
  // reported. The "year conflict" row below relies on the same rule.
  const Composed c = compose_header(Profile{}, " ", "");
  ASSERT_FALSE(c.ok());
  std::vector<std::string> said;
  for (const HeaderGap& g : c.error()) said.push_back(g.say_fr());
  EXPECT_EQ(said, (std::vector<std::string>{"le nom (aucune source ne l'a écrit)", "le prénom (aucune source ne l'a écrit)",
                                            "la formation (aucune source ne l'a écrit)",
                                            "le campus (aucune source ne l'a écrit)"}));
  EXPECT_EQ((HeaderGap{GapField::Formation, GapReason::Misread}).say_fr(),
            "la formation (la valeur lue n'est pas celle qu'imprime la fiche)");
  EXPECT_EQ((HeaderGap{GapField::Taf, GapReason::Conflict}).say_fr(),
            "la TAF (deux sources ne disent pas la même chose)");
}

// Spaces around the formation are dropped, but inside it the spelling is strict: a double space,
// lower case or "A12" is a misreading. The TAF ends at a dash, bracket or colon, so "a-b" leaves
// the single letter "a", which is refused. Upper-casing can lengthen it: "Straße(2)" becomes
// "STRASSE".
TEST(ComposedHeader, EachProfileValueIsCheckedByItsRule) {
  using G = std::vector<HeaderGap>;
  struct Case {
    const char* name;
    Profile profile;
    // Left empty, this and the TAF are not checked, so such a row speaks only about its gaps.
    std::optional<std::string> formation;  // when composed
    std::optional<std::string> taf;
    G gaps;
  };
  // Works on a fresh copy of the full profile, so rows cannot affect each other.
  auto with = [](auto change) {
    Profile p = full();
    change(p);
    return p;
  };
  const std::vector<Case> cases = {
      {"FIP A2 after a dash reads taf_a2", with([](Profile& p) { p.year = read("Apprentis - FIP A2"); }), "FIP A2", "ILSD", {}},
      {"whole value without dash", with([](Profile& p) { p.year = read(" FISE A2 "); }), "FISE A2", "ILSD", {}},
      {"FISE A3 reads taf_a3", with([](Profile& p) { p.year = read("x - FISE A3"); }), "FISE A3", "DCL", {}},
      {"first year has no TAF", with([](Profile& p) { p.year = read("x - FISE A1"); }), {}, {},
       G{{GapField::Taf, GapReason::Unwritten}}},
      {"FISE A12", with([](Profile& p) { p.year = read("x - FISE A12"); }), {}, {},
       G{{GapField::Formation, GapReason::Misread}}},
      {"two spaces", with([](Profile& p) { p.year = read("x - FISE  A2"); }), {}, {},
       G{{GapField::Formation, GapReason::Misread}}},
      {"lower case", with([](Profile& p) { p.year = read("x - fise a2"); }), {}, {},
       G{{GapField::Formation, GapReason::Misread}}},
      {"only the last dash counts", with([](Profile& p) { p.year = read("FISE A2 - 2024"); }), {}, {},
       G{{GapField::Formation, GapReason::Misread}}},
      {"year conflict hides the TAF", with([](Profile& p) { p.year = disputed(); p.taf_a2 = {}; }), {}, {},
       G{{GapField::Formation, GapReason::Conflict}}},
      {"blank year", with([](Profile& p) { p.year = read("  "); }), {}, {},
       G{{GapField::Formation, GapReason::Unwritten}}},
      {"TAF conflict", with([](Profile& p) { p.taf_a2 = disputed(); }), {}, {}, G{{GapField::Taf, GapReason::Conflict}}},
      {"TAF unwritten", with([](Profile& p) { p.taf_a2 = {}; }), {}, {}, G{{GapField::Taf, GapReason::Unwritten}}},
      {"TAF one letter", with([](Profile& p) { p.taf_a2 = read("a-b"); }), {}, {}, G{{GapField::Taf, GapReason::Misread}}},
      {"TAF apostrophe", with([](Profile& p) { p.taf_a2 = read("l'info (2A)"); }), {}, {},
       G{{GapField::Taf, GapReason::Misread}}},
      {"TAF before a bracket", with([](Profile& p) { p.taf_a2 = read("Straße(2)"); }), {}, "STRASSE", {}},
      {"TAF before a colon", with([](Profile& p) { p.taf_a2 = read("coop: x"); }), {}, "COOP", {}},
      {"campus without accents or case", with([](Profile& p) { p.campus = read(" Sud "); }), {}, {}, {}},
      {"campus unknown", with([](Profile& p) { p.campus = read("Centre-Ville"); }), {}, {},
       G{{GapField::Campus, GapReason::Misread}}},
      {"campus conflict", with([](Profile& p) { p.campus = disputed(); }), {}, {},
       G{{GapField::Campus, GapReason::Conflict}}},
  };
  for (const auto& c : cases) {
    const Composed r = compose_header(c.profile, "Léa", "DUPONT");
    EXPECT_EQ(gaps_of(r), c.gaps) << c.name;
    // The gaps were already compared above; a result that holds gaps has no header to read.
    if (!r.ok()) continue;
    if (c.formation) {
      EXPECT_EQ(r->formation, *c.formation) << c.name;
    }
    if (c.taf) {
      EXPECT_EQ(r->taf, *c.taf) << c.name;
    }
  }
}

TEST(ComposedHeader, CampusIsWrittenAsTheTableWritesIt) {
  // The comparison ignores case and accents, but the output is the table's own spelling:
  // "saint-etienne" comes out as "SAINT-ÉTIENNE", accent restored.
  const CampusTable table{{"SAINT-ÉTIENNE", "LYON"}};
  Profile p = full();
  p.campus = read("saint-etienne");
  const Composed c = compose_header(p, "Léa", "DUPONT", table);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->campus, "SAINT-ÉTIENNE");
}

}  // namespace
