#include "core/emargement/ue_match.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_core::emargement;
using header::SheetUe;
using velk_core::models::AgendaEvent;
using Words = std::vector<std::string>;

AgendaEvent event(std::string title, std::string ue_code = "") {
  AgendaEvent e;
  e.title = std::move(title);
  e.ue_code = std::move(ue_code);
  e.date = "20240910";
  e.start = "08:00";
  return e;
}

TEST(TitleWords, FoldAndCutWithTrailingGroupMarksDropped) {
  const struct {
    std::string_view text;
    Words words;
  } cases[] = {
      {"Cours Algorithmique G2", {"cours", "algorithmique"}},
      {"Physique TD 2", {"physique", "td", "2"}},  // 2 starts with a digit
      {"Physique TD2", {"physique"}},
      {"Algo G1 g2", {"algo"}},
      {"TD2", {"td2"}},  // the last word stays
      {"A B", {"a"}},
      {"  Réseaux/Télécom — gr.12 ", {"reseaux", "telecom", "gr", "12"}},
      {"Élève  B1", {"eleve"}},
      {"IA2025", {"ia2025"}},
      {"!!! ---", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ue_match::words(c.text), c.words) << c.text;
}

TEST(TitleWords, GroupMarksAreOneLetterOrAGroupPrefixThenAsciiDigits) {
  for (std::string_view w : {"g2", "a", "b1", "groupe", "td3", "gr12", "grp", "tp", "é2"})
    EXPECT_TRUE(ue_match::is_group_mark(w)) << w;
  for (std::string_view w : {"2", "tp2a", "algo", "", "ab1", "g２", "2g", "groupes1"})
    EXPECT_FALSE(ue_match::is_group_mark(w)) << w;
}

TEST(TitleWords, OnlyDistinctiveWordsAreShared) {
  for (std::string_view w : {"algorithmique", "ete", "ia2", "日本語"}) EXPECT_TRUE(ue_match::shared(w)) << w;
  for (std::string_view w : {"cours", "projet", "td", "ia", "les", "pour", "with", "a1"})
    EXPECT_FALSE(ue_match::shared(w)) << w;
}

TEST(TitleWords, AcronymSkipsStopWordsAndKeepsTwelve) {
  EXPECT_EQ(ue_match::acronym({"analyse", "de", "la", "mecanique", "des", "fluides"}),
            (Words{"analyse", "mecanique", "fluides"}));
  Words many;
  for (char c = 'a'; c <= 'p'; ++c) many.push_back(std::string(3, c));
  many.insert(many.begin(), "le");
  const Words letters = ue_match::acronym(many);
  ASSERT_EQ(letters.size(), 12u);
  EXPECT_EQ(letters.front(), "aaa");
  EXPECT_EQ(letters.back(), "lll");
}

TEST(TitleWords, InitialsUseLeadingPartsOfThreeOrMoreConsecutiveWords) {
  const Words mdf = {"mecanique", "dynamique", "fluides"};
  const struct {
    Words words;
    std::string_view text;
    bool fits;
  } cases[] = {
      {mdf, "mdf", true},
      {mdf, "mecadyfl", true},
      {mdf, "mecaniquedynamiquefluides", true},
      {mdf, "md", false},   // two words only
      {mdf, "mfd", false},  // f begins no second word
      {mdf, "mdfx", false},  // the whole text must be used
      {mdf, "dfm", false},  // starts with the first word
      {mdf, "", false},
      {{"analyse", "numerique", "avancee", "appliquee"}, "anaa", true},
      {{"aab", "ab", "b"}, "aabb", true},  // the greedy cut "aab" fails, "a" "ab" "b" fits
      {{"ab", "", "cd"}, "abc", false},    // an empty word stops the cut
      {{"ab", "cd"}, "acd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ue_match::initials(c.words, c.text), c.fits) << c.text;
}

TEST(SheetUnits, BlockKeepsTheFirstRowOfEachCode) {
  const std::vector<SheetUe> rows = {
      {"Algorithmique G1", " UE-Algo "}, {"Autre", "ue-algo"}, {"Vide", "  "}, {"", "ANA12"}, {"Physique", "PHYS"}};
  const std::vector<ue_match::Entry> expected = {
      {"UE-Algo", "ue-algo", {"algorithmique"}}, {"ANA12", "ana12", {}}, {"PHYS", "phys", {"physique"}}};
  EXPECT_EQ(ue_match::block(rows), expected);
}

TEST(UnitMatching, ASheetWithoutCodesLeavesEventsAsTheyAre) {
  const std::vector<AgendaEvent> events = {event("Algorithmique", " x "), event("Physique")};
  EXPECT_EQ(ue_match::resolve_ue_codes(events, {{"Algorithmique", " "}, {"Physique", ""}}), events);
  EXPECT_EQ(ue_match::resolve_ue_codes(events, {}), events);
}

TEST(UnitMatching, EachTitleCaseGivesItsUnitOrNone) {
  const std::vector<SheetUe> algo = {{"Algorithmique", "ALGO"}, {"Algorithmique avancée", "ALGO2"},
                                     {"Physique", "PHYS"}};
  const std::vector<SheetUe> physics = {{"Physique", "PHYS"}, {"Physique TD 2", "PTD2"}};
  const std::vector<SheetUe> twins = {{"Physique", "P1"}, {"Physique", "P2"}, {"Quantique mécanique", "QM"}};
  const std::vector<SheetUe> project = {{"Projet", "PROJ5"}, {"Réseaux", "RES"}};
  const std::vector<SheetUe> unlabelled = {{"", "ANA12"}, {"", "AN1"}, {"", "ΑΝΑ1"}};
  const struct {
    std::string title;
    std::string own;
    std::vector<SheetUe> rows;
    std::string code;
  } cases[] = {
      {"Sport", "ue-algo", {{"Algorithmique", "UE-ALGO"}}, "UE-ALGO"},  // the sheet's form of the own code
      {"Sport", " X9 ", algo, "X9"},                                   // not on the sheet, no title match
      {"Physique", "OLD", algo, "PHYS"},                               // a title match beats an unknown code
      {"Cours Algorithmique G2", "", {{"Algorithmique", "ALGO"}, {"Physique", "PHYS"}}, "ALGO"},  // cours is generic
      {"Cours Algorithmique G2", "", algo, ""},  // algorithmique is shared with two units
      {"Algorithmique avancée", "", algo, "ALGO2"},                    // equal words beat a prefix
      {"Algorithmique", "", {{"Algorithmique", "A1"}, {"Algorithmique", "A2"}}, ""},
      {"Algorithmique", "OWN", {{"Algorithmique", "A1"}, {"Algorithmique", "A2"}}, "OWN"},
      {"Physique quantique mécanique", "", twins, ""},  // a tie stops there: no shared-word fallback
      {"Physique TD 2", "", {{"Physique", "PHYS"}}, "PHYS"},  // a prefix
      {"Physique TD 2", "", physics, "PTD2"},                 // equal words beat it
      {"Physique TD2", "", physics, "PHYS"},                  // td2 dropped: now equal to Physique
      {"Projet PROJ", "", project, "PROJ5"},            // proj is spelled from proj5
      {"Projet ppro", "", project, ""},                 // one p only in the code
      {"Projet informatique", "", project, ""},         // projet alone counts for nothing
      {"Projet Réseaux", "", project, "RES"},
      {"Projet proj", "", {{"Projet", "PROJXYZ12"}}, ""},      // proj is under half the code's length
      {"Projet informatique", "", {{"Projet", "PROJET12345"}}, "PROJET12345"},  // projet fits the code
      {"Analyse Numérique Avancée", "", unlabelled, "ANA12"},
      {"Cours d'Analyse Numérique Avancée", "", unlabelled, "ANA12"},  // the acronym may start later
      {"Anatomie Nutrition", "", unlabelled, ""},  // "an" is too short a stem, ana needs three words
      {"Αλφα Νεα Άλφα", "", unlabelled, ""},       // a stem outside ASCII never scores
      {"TD de IA du lundi", "", {{"IA et TD", "IATD"}}, ""},  // no distinctive word in common
      {"Réseaux et systèmes", "", {{"Systèmes réseaux", "SR"}, {"Réseaux mobiles", "R"}}, "SR"},  // two shared words
      {"Réseaux systèmes", "", {{"Systèmes", "S"}, {"Réseaux avancés", "R"}}, ""},       // one each: a tie
      {"!!!", "", algo, ""},
  };
  for (const auto& c : cases) {
    const auto out = ue_match::resolve_ue_codes({event(c.title, c.own)}, c.rows);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ue_code, c.code) << c.title << " / " << c.own;
  }
}

TEST(UnitMatching, EventsKeepTheirOrderAndOtherFields) {
  const std::vector<AgendaEvent> events = {event("Physique", "phys"), event("Sport"), event("Algorithmique", "ALGO")};
  const auto out = ue_match::resolve_ue_codes(events, {{"Physique", "PHYS"}, {"Algorithmique", "ALGO"}});
  ASSERT_EQ(out.size(), 3u);
  AgendaEvent expected = events[0];
  expected.ue_code = "PHYS";
  EXPECT_EQ(out[0], expected);
  EXPECT_EQ(out[1], events[1]);
  EXPECT_EQ(out[2], events[2]);
}

}  // namespace
