/*
 * Follows the matching of timetable events to teaching units, from single patterns up to whole
 * weeks. Codes are first recognised by shape and looked up in a set taken from the catalogue.
 * Titles are also cut into words and compared with the words of each unit's sheet. The event scan
 * joins these: a code written in the event wins, then an acronym with a semester, then the share
 * of common words. Most cases are chosen so that each means would give a different answer.
 */
#include "core/ue_match.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_core;
using fpc::CodeSet;
using fpc::FicheMatchDoc;
using fpc::UeListEntry;
using models::AgendaEvent;

UeListEntry entry(std::string code, std::string title) { return {code, "UE-" + code + "-2024", std::move(title), "1"}; }

FicheMatchDoc doc(std::string code, std::vector<std::string> tokens) { return {std::move(code), "", std::move(tokens)}; }

// The type is searched for codes just as the title and subtitle are, so its default has to be a
// word that yields none.
AgendaEvent event(std::string title, std::string subtitle = "", std::string type = "Cours") {
  return {.title = std::move(title), .subtitle = std::move(subtitle), .event_type = std::move(type)};
}

TEST(UnitCodeShape, WholeTextMustBeLettersThenDigits) {
  // The rows sit on both sides of the limits: two to five capitals, then two to four digits.
  // ABCDE1234 is the longest accepted; a sixth letter or a fifth digit is refused.
  const std::pair<const char*, bool> cases[] = {
      {"INF101", true},   {"MA1234", true},    {"MA12", true},     {"ABCDE1234", true}, {"A12", false},
      {"ABCDEF12", false}, {"INF12345", false}, {"inf101", false},  {"INF101 ", false}, {" INF101", false},
      {"INF101B", false}, {"I101", false},     {"INF 101", false}, {"", false},
      // Only the first match counts, and it must cover the whole text.
      {"INF101 INF102", false},
      // Digits are Unicode-aware, as the pattern's class is.
      {"INF\u0661\u0660\u0661", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fpc::is_ue_code(text), expected) << text;
}

TEST(UnitCodeShape, CodeShapedIsFourToTwelveCapitalsAndDigits) {
  // ABC1 and the twelve-letter row are the shortest and longest accepted. 1ABC has a good length
  // but begins with a digit, and É is not among the capitals allowed.
  const std::pair<const char*, bool> cases[] = {
      {"ELEC", true},   {"TAF2A", true},          {"INF101", true}, {"ABC1", true},
      {"ABCDEFGHIJKL", true}, {"ABC", false},     {"ABCDEFGHIJKLM", false}, {"1ABC", false},
      {"AB-12", false}, {"AB/12", false},         {"Elec", false},  {"ELEC 1", false},
      {"ÉLEC", false},  {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(fpc::is_code_shaped(text), expected) << text;
}

TEST(UnitCodeSet, KeepsOnlyCodesThatLookLikeUnits) {
  // ELEC is kept although it has no digits, so the looser code shape decides here. Stage fails on
  // its small letters, AB on its length, and the second INF101 merges with the first.
  const std::vector<UeListEntry> catalogue{entry("INF101", "Algo"), entry("ELEC", "Électronique"),
                                           entry("Stage", "Stage"), entry("AB", "Trop court"),
                                           entry("MA12", "Maths"), entry("INF101", "Doublon")};
  EXPECT_EQ(fpc::ue_code_set(catalogue), (CodeSet{"ELEC", "INF101", "MA12"}));
  EXPECT_TRUE(fpc::ue_code_set({}).empty());
}

TEST(CatalogCodeResolution, FirstCandidateInTheSetItselfOrItsZeroVariant) {
  struct Case {
    const char* text;
    CodeSet codes;
    std::optional<std::string> expected;
  };
  // Candidates are tried in text order, each as written and then with its last digit set to 0,
  // before the next one is looked at. With only INF102 in the set, INF101 and INF100 both miss and
  // the second candidate is found; with only INF100, the first candidate already succeeds through
  // its zero variant.
  const Case cases[] = {
      {"Cours INF 101 et INF102", {"INF102"}, "INF102"},
      {"Cours INF 101 et INF102", {"INF100"}, "INF100"},
      {"Cours INF 101 et INF102", {"INF101", "INF102"}, "INF101"},
      {"Cours INF 101 et INF102", {}, std::nullopt},
      {"TP INF103 Algorithmique", {"INF100"}, "INF100"},
      // Lower case is never a candidate.
      {"tp inf101", {"INF101"}, std::nullopt},
      // A no-break space counts as the one white space allowed inside.
      {"INF\u00a0101", {"INF101"}, "INF101"},
      {"INF  101", {"INF101"}, std::nullopt},
      {"XINF101", {"INF101"}, std::nullopt},
      // A non-ASCII last digit has no zero variant.
      {"INF10\u0663", {"INF10\u0660"}, std::nullopt},
      {"INF10\u0663", {"INF10\u0663"}, "INF10\u0663"},
  };
  for (const auto& c : cases) EXPECT_EQ(fpc::resolve_catalog_code(c.text, c.codes), c.expected) << c.text;
}

TEST(TitleWords, AsciiRunsLowerCasedWithoutShortOrStopWordsEachOnce) {
  using Words = std::vector<std::string>;
  // An accented letter ends a run, so "avancée" leaves "avanc" and an "e" too short to keep, and
  // "Réseaux" leaves "seaux". The underscore separates words too. The words keep the order in
  // which they first appear.
  const std::pair<const char*, Words> cases[] = {
      {"Cours d'algorithmique avancée pour débutants", {"algorithmique", "avanc", "butants"}},
      {"TP Réseaux-Réseaux RESEAUX", {"seaux", "reseaux"}},
      {"Avancees AVEC leur Dans cette Avance avances", {}},
      {"Projet 2024 projet PROJET_2024", {"projet", "2024"}},
      {"TP A1", {}},
      {"", {}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(fpc::build_tokens_raw(text), words) << text;
}

TEST(WordMatching, ShareOfTitleWordsDecidesAtSixtyPercentInSinglePrecision) {
  // Sheets hold respectively 3 of 5, 1 of 2 and 2 of 3 of the titles' words.
  const std::vector<FicheMatchDoc> five{doc("ALG101", {"alpha", "bravo", "charlie", "autre"})};
  const std::vector<FicheMatchDoc> two{doc("ALG102", {"alpha"})};
  const std::vector<FicheMatchDoc> three{doc("ALG103", {"alpha", "bravo"})};
  EXPECT_EQ(fpc::match_event_to_ue("alpha bravo charlie delta echo", five), "ALG101");
  EXPECT_EQ(fpc::match_event_to_ue("alpha bravo", two), std::nullopt);
  EXPECT_EQ(fpc::match_event_to_ue("alpha bravo charlie", three), "ALG103");
  // 3 of 5 again, with words repeated in the title and in the sheet: each
  // counts once on both sides.
  const std::vector<FicheMatchDoc> repeats{doc("ALG104", {"alpha", "alpha", "bravo", "charlie", "charlie"})};
  EXPECT_EQ(fpc::match_event_to_ue("Alpha alpha bravo charlie delta echo ALPHA", repeats), "ALG104");
}

TEST(WordMatching, FirstOfEqualBestSheetsWinsAndAHigherLaterOneReplacesIt) {
  // FIRST and SECOND both hold the whole title. Only a strictly higher share may replace the best
  // so far, so the earlier one stays.
  const std::vector<FicheMatchDoc> docs{doc("NONE", {"zulu"}), doc("FIRST", {"reseaux", "protocoles"}),
                                        doc("SECOND", {"protocoles", "reseaux"}),
                                        doc("PARTIAL", {"reseaux"})};
  EXPECT_EQ(fpc::match_event_to_ue("Reseaux protocoles", docs), "FIRST");
  // PARTIAL shares one word of three and FULL all three; coming earlier in the list does not help
  // a lower share.
  const std::vector<FicheMatchDoc> better_later{doc("PARTIAL", {"reseaux", "avances"}),
                                                doc("FULL", {"reseaux", "protocoles", "routage"})};
  EXPECT_EQ(fpc::match_event_to_ue("Reseaux protocoles routage", better_later), "FULL");
}

TEST(WordMatching, NumberingIsTakenOffAndEmptyTitlesMatchNothing) {
  // The YEAR sheet shows when a number is removed: "2024" alone is taken as numbering and leaves
  // nothing to match, while in "--2024" the number does not begin the title and remains a word.
  const std::vector<FicheMatchDoc> docs{doc("ALG101", {"algorithmique"}), doc("YEAR", {"2024"})};
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"01-Algorithmique", "ALG101"},
      {"01 - Algorithmique", "ALG101"},
      {"2024-", std::nullopt},
      {"2024", std::nullopt},
      {"--2024", "YEAR"},
      {"TP A1", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(fpc::match_event_to_ue(title, docs), expected) << title;
  EXPECT_EQ(fpc::match_event_to_ue("Algorithmique", {}), std::nullopt);
  // Comparison is byte for byte: sheet tokens are not lower-cased here.
  EXPECT_EQ(fpc::match_event_to_ue("Algorithmique", {doc("UP", {"Algorithmique"})}), std::nullopt);
}

TEST(EventCodeScan, CodeInTextComesFirstThenAcronymWithSemesterThenWords) {
  const std::vector<UeListEntry> catalogue{entry("ELEC301", "Électronique analogique S6"),
                                           entry("ELEC302", "Électronique S5  "), entry("INF101", "Algorithmique"),
                                           entry("MAT200", "Analyse S5")};
  // The ELEC301 sheet holds "elec" on purpose: the acronym with S5 leads to ELEC302, the words to
  // ELEC301, so the result tells which means answered.
  const std::vector<FicheMatchDoc> docs{doc("ELEC301", {"elec"}), doc("ANG100", {"anglais"}),
                                        doc("INF101", {"analyse", "numerique"})};
  struct Case {
    const char* what;
    AgendaEvent ev;
    CodeSet expected;
  };
  // MAT205 is not in the catalogue and resolves through its zero variant to MAT200. In "ELEC S7 S5
  // TP" only S7 is considered; no ELEC unit has it, so the words decide and give ELEC301.
  const Case cases[] = {
      {"code in the subtitle", event("Algorithmique", "INF 101"), {"INF101"}},
      {"code in the type", event("TP", "", "MAT205"), {"MAT200"}},
      {"acronym and semester", event("ELEC S5 TP"), {"ELEC302"}},
      {"first semester marker only", event("ELEC S7 S5 TP"), {"ELEC301"}},
      {"semester marker must match exactly", event("ELEC S50 TP"), {"ELEC301"}},
      {"acronym must begin the title", event("TP ELEC S5"), {"ELEC301"}},
      {"acronym of a lower-case title", event("Elec S5 TP"), {"ELEC301"}},
      {"no marker falls through to words", event("ELEC TP"), {"ELEC301"}},
      {"words only", event("Anglais"), {"ANG100"}},
      {"nothing at all", event("Sport"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fpc::extract_codes_from_events_with_fiches({c.ev}, catalogue, docs), c.expected) << c.what;
  }
  // Without sheets only the two pattern means remain.
  EXPECT_EQ(fpc::extract_codes_from_events_with_fiches({event("Anglais"), event("ELEC S5")}, catalogue, {}),
            (CodeSet{"ELEC302"}));
}

TEST(EventCodeScan, GathersEachCodeOnceAndScoresEachTitleOnce) {
  const std::vector<UeListEntry> catalogue{entry("INF101", "Algorithmique")};
  // Neither sheet code is in the catalogue: a match by words returns the sheet's code without
  // asking for it there.
  const std::vector<FicheMatchDoc> docs{doc("ANG100", {"anglais"}), doc("MAT200", {"analyse"})};
  const std::vector<AgendaEvent> week{event("Anglais"), event("INF101"), event("Sport"), event("Anglais"),
                                      event("Analyse"), event("Sport"), event("INF101", "TD")};
  EXPECT_EQ(fpc::extract_codes_from_events_with_fiches(week, catalogue, docs),
            (CodeSet{"ANG100", "INF101", "MAT200"}));
  EXPECT_TRUE(fpc::extract_codes_from_events_with_fiches({}, catalogue, docs).empty());
}

TEST(EventCodeScan, RemembersOnlyWordScoresSoTheWholeEqualsTheEventsOneByOne) {
  // The first "Anglais" is settled by its code, so the title's word score is
  // still to be made on the next one; a remembered miss stays a miss.
  const std::vector<UeListEntry> catalogue{entry("INF101", "Algorithmique")};
  const std::vector<FicheMatchDoc> docs{doc("ANG100", {"anglais"})};
  const std::vector<AgendaEvent> week{event("Anglais", "INF101"), event("Anglais"), event("Sport"),
                                      event("ANGLAIS"), event("Sport"), event("Anglais")};
  EXPECT_EQ(fpc::extract_codes_from_events_with_fiches(week, catalogue, docs), (CodeSet{"ANG100", "INF101"}));
  CodeSet one_by_one;
  // Each call sees a single event and so has nothing remembered from the others, which makes the
  // union a reference for the call on the whole week.
  for (const auto& ev : week) one_by_one.merge(fpc::extract_codes_from_events_with_fiches({ev}, catalogue, docs));
  EXPECT_EQ(one_by_one, (CodeSet{"ANG100", "INF101"}));
}

TEST(UnitPatterns, CompileUnderTheirOwnNames) {
  // A value from find shows that the expression compiled and accepts a plain sample. The candidate
  // pattern gets "INF 101" because, unlike the strict code, it allows a space.
  EXPECT_TRUE(fpc::UE_CODE_RE->find("INF101").has_value());
  EXPECT_TRUE(fpc::UE_CANDIDATE_RE->find("INF 101").has_value());
  EXPECT_TRUE(fpc::TITLE_ACRONYM_RE->find("ELEC S5").has_value());
  EXPECT_TRUE(fpc::SEMESTER_MARKER_RE->find("ELEC S5").has_value());
}

}  // namespace
