/*
 * Pins how names from a class list are matched to directory entries. name_key reduces a name to a
 * sorted list of folded words, RosterIndex maps such keys to ids, and resolve_roster uses both
 * rules to build the member list shown to users. A name that cannot be tied to one id stays in the
 * list with an empty id.
 */
#include "core/roster.hpp"

#include <gtest/gtest.h>

namespace velk_core::roster {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RosterMember. Failures then print the member as JSON.
void PrintTo(const RosterMember& m, std::ostream* os) { *os << json::to_string(m); }
}  // namespace velk_core::roster

namespace {

using namespace velk_core;
using models::AnnuaireEntry;
using roster::name_key;
using roster::resolve_roster;
using roster::RosterIndex;
using roster::RosterMember;

using Key = std::vector<std::string>;

AnnuaireEntry entry(std::string id, std::string name) { return {std::move(id), std::move(name), "", "", ""}; }

// Blanks, hyphens and both apostrophes split words, and the words are then sorted, which makes
// "Marven O" equal to "O'Marven".
TEST(RosterNames, KeysIgnoreCaseAccentsWordOrderAndCompoundSpelling) {
  EXPECT_EQ(name_key("KARVOSE Zoé"), (Key{"karvose", "zoe"}));
  EXPECT_EQ(name_key("Zoe Karvose"), name_key("KARVOSE Zoé"));
  EXPECT_EQ(name_key("Zoé-Lin Karvose"), (Key{"karvose", "lin", "zoe"}));
  EXPECT_EQ(name_key("KARVOSE Zoe Lin"), name_key("Zoé-Lin Karvose"));
  EXPECT_NE(name_key("Zoé-Lin Karvose"), name_key("Zoé Karvose"));
  EXPECT_EQ(name_key("O'Marven"), (Key{"marven", "o"}));
  EXPECT_EQ(name_key("O\u2019Marven"), name_key("O'Marven"));
  EXPECT_EQ(name_key("Marven O"), name_key("O'Marven"));
  // Byte order, duplicates kept, other punctuation part of the word.
  EXPECT_EQ(name_key(" Ana\u00a0ana - Émile_B. "), (Key{"ana", "ana", "emile_b."}));
  // Folding leaves the ligature œ whole, and its first byte is above "z", so it sorts last.
  EXPECT_EQ(name_key("Œdipe Zaïa"), (Key{"zaia", "œdipe"}));
  EXPECT_TRUE(name_key("").empty());
  EXPECT_TRUE(name_key(" \t ").empty());
  EXPECT_TRUE(name_key("-'\u2019-").empty());
}

// Unlike name_key, tidy keeps case, accents and hyphens, as its result is for display.
TEST(RosterNames, TidyCollapsesBlankRuns) {
  const std::pair<const char*, const char*> cases[] = {
      {"  Zoé \t\u00a0 KARVOSE\n", "Zoé KARVOSE"},
      {"Zoé", "Zoé"},
      {" \u2003 ", ""},
      {"", ""},
      {"a-  b", "a- b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(roster::tidy(in), out) << in;
}

// The whole key must match: "Zoé-Lin Karvose" does not fall back to "Zoe Karvose". Entries without
// an id, or whose name has no words, resolve to nothing.
TEST(RosterIndex, SharedNamesWithDifferentIdsNeverResolve) {
  const std::vector<AnnuaireEntry> directory = {
      entry("1", "Zoe Karvose"),
      entry("2", "Léo MARTIN"),  entry("3", "MARTIN Leo"),   // two people, one name
      entry("4", "Ana Lima"),    entry("4", "LIMA Ana"),     // one person listed twice
      entry("5", "Eva Roux"),    entry("6", "Roux Eva"),     entry("5", "EVA ROUX"),
      entry("", "Sans Id"),      entry("7", " - "),
  };
  const auto index = RosterIndex::build(directory);
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"KARVOSE Zoé", "1"},
      {"Leo Martin", std::nullopt},
      {"Ana LIMA", "4"},
      {"Eva Roux", std::nullopt},  // stays ambiguous even when an earlier id comes back
      {"Sans Id", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"Zoé-Lin Karvose", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(index.resolve(name), id) << name;
}

TEST(RosterResolution, MembersAreUniqueByKeyResolvedAndSortedByFoldedName) {
  const std::vector<AnnuaireEntry> directory = {
      entry("10", "Zoe Karvose"), entry("11", "KARVOSE Zoe Lin"), entry("12", "Emma BRENVOR"),
      entry("13", "Élise Vanel"), entry("14", "Élise Vanel"),
  };
  // Fourteen names give eight members: the blank one is dropped and five repeat an earlier key.
  // The first spelling wins, so "KARVOSE Zoé" is kept over "zoe karvose". "---" has an empty key
  // yet is kept, because the text itself is not blank.
  const std::vector<std::string> names = {
      "Zoé-Lin  KARVOSE", "KARVOSE Zoé", "Emma Brenvor", "   ", "élise VANEL", "zoe karvose", "Karvose Zoé",
      "---",              "--",          "Inconnu",      "Ilsa O\u2019Marven", "O'Marven Ilsa", "ÉMMA",
      "emma",
  };
  // Byte order of the folded names: '-' sorts before letters, "emma" before
  // "emma brenvor"; "--" and "emma" repeat the keys of "---" and "ÉMMA".
  const std::vector<RosterMember> expected = {
      {"---", ""},
      {"élise VANEL", ""},  // two directory ids share the name
      {"ÉMMA", ""},
      {"Emma Brenvor", "12"},
      {"Ilsa O\u2019Marven", ""},
      {"Inconnu", ""},
      {"KARVOSE Zoé", "10"},
      {"Zoé-Lin KARVOSE", "11"},
  };
  const auto members = resolve_roster(names, directory);
  EXPECT_EQ(members, expected);
  ASSERT_FALSE(members.empty());
  EXPECT_EQ(json::to_string(members.back()), R"({"name":"Zoé-Lin KARVOSE","id_objet":"11"})");
}

TEST(RosterResolution, EmptyInputs) {
  const std::vector<AnnuaireEntry> directory = {entry("1", "Zoe Karvose")};
  EXPECT_TRUE(resolve_roster(std::vector<std::string>{}, directory).empty());
  const std::vector<std::string> names = {"Zoé Karvose", "Léo Martin"};
  // Without a directory the names are still listed and sorted, with empty ids.
  EXPECT_EQ(resolve_roster(names, std::vector<AnnuaireEntry>{}),
            (std::vector<RosterMember>{{"Léo Martin", ""}, {"Zoé Karvose", ""}}));
}

}  // namespace
