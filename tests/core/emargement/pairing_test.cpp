/*
 * Checks how answers about which code belongs to an event title are stored, shared and applied.
 * Titles are reduced to a key, so answers, votes and events meet even when spelled differently.
 * settled turns the cohort's votes into shared answers, effective_pairings adds those to the
 * student's own where the own answer does not stand, and resolve_ue_codes_paired applies the
 * result over the automatic codes. ue_block then adds typed codes in use to the sheet's unit
 * table.
 */
#include "core/emargement/pairing.hpp"

#include <gtest/gtest.h>

#include "core/emargement/ue_match.hpp"

namespace {

using namespace velk_core::emargement;
using header::SheetUe;
using pairing::SharedAnswer;
using pairing::StandingCode;
using pairing::TitlePairing;
using pairing::TitleVote;
using velk_core::models::AgendaEvent;
using Pairings = std::vector<TitlePairing>;

// The fixed date is there because an event has one; the expectations below turn on title and code
// alone.
AgendaEvent event(std::string title, std::string ue_code = "") {
  AgendaEvent e;
  e.title = std::move(title);
  e.ue_code = std::move(ue_code);
  e.date = "20240910";
  return e;
}

std::vector<std::string> codes(const std::vector<AgendaEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.ue_code);
  return out;
}

// The last row has a blank code, so it can back no answer, yet ue_block must still return it in
// its place.
const std::vector<SheetUe> kRows = {{"Algorithmique", "UE-ALGO"}, {"Physique", "PHYS"}, {"Vide", " "}};

TEST(TitleKeys, CaseAccentsPunctuationAndGroupMarksDoNotCount) {
  const struct {
    std::string_view title;
    std::optional<std::string> key;
  } cases[] = {
      {"Algo G1", "algo"},
      {"algo g2", "algo"},
      {"  Réunion d'équipe !! ", "reunion d equipe"},
      {"Physique TD 2", "physique td 2"},
      {"reunion d equipe", "reunion d equipe"},  // a key is its own key
      {"!!!", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing::title_key(c.title), c.key) << c.title;
}

TEST(TypedCodes, TrimmedUpperCasedAndLimitedToCodeCharacters) {
  const struct {
    std::string text;
    std::optional<std::string> code;
  } cases[] = {
      {"  ue-algo_2 ", "UE-ALGO_2"},
      {std::string(32, 'a'), std::string(32, 'A')},
      {std::string(33, 'a'), std::nullopt},
      {"straße", "STRASSE"},  // full upper-casing comes first
      {"UE ALGO", std::nullopt},
      {"UE/1", std::nullopt},
      {"ÉCO", std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing::ue_code(c.text), c.code) << c.text;
}

TEST(TitleAnswers, OneAnswerPerTitleKeyTheLatest) {
  Pairings list = pairing::with_pairing({}, " Algo G1 ", " UE-ALGO ");
  list = pairing::with_pairing(list, "Physique", "PHYS");
  list = pairing::with_typed_pairing(list, "algo g2", "x-1");
  // algo g2 has the same key as Algo G1, so it replaces that answer and moves to the end. The
  // typed code is stored as entered; upper-casing waits until the answer is read by standing.
  EXPECT_EQ(list, (Pairings{{"Physique", "PHYS", false}, {"algo g2", "x-1", true}}));

  // A title without a key changes nothing, whether an answer is being added or removed.
  EXPECT_EQ(pairing::answered(list, " !!! ", "PHYS", false), list);
  EXPECT_EQ(pairing::without_pairing(list, "..."), list);

  const Pairings mixed = {{"???", "A", false}, {"Algo", "B", false}, {"Physique", "", false}, {"ALGO!", "C", true}};
  EXPECT_EQ(pairing::without_pairing(mixed, "algo"), (Pairings{{"???", "A", false}, {"Physique", "", false}}));
}

TEST(TitleAnswers, JsonFormHasTitleCodeTyped) {
  EXPECT_EQ(velk_core::json::to_string(TitlePairing{"Algo", "UE-ALGO", true}),
            R"({"title":"Algo","code":"UE-ALGO","typed":true})");
  const auto read = velk_core::json::from_string<TitlePairing>(R"({"code":"X","other":1,"title":"Algo"})");
  ASSERT_TRUE(read);
  // An absent typed reads as false and unknown fields are skipped, whereas a missing code is an
  // error.
  EXPECT_EQ(*read, (TitlePairing{"Algo", "X", false}));

  const auto missing = velk_core::json::from_string<TitlePairing>(R"({"title":"Algo"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `code`"), std::string::npos) << missing.error().message;
  const auto wrong = velk_core::json::from_string<TitlePairing>("3");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("struct TitlePairing"), std::string::npos) << wrong.error().message;
}

TEST(StandingAnswers, SheetCodesAndValidTypedCodesStand) {
  const Pairings list = {
      {"Algo", "ue-algo", true},       // on the sheet in another case: the sheet's form, untyped
      {"Labo", " x-1 ", true},         // a valid typed code, normalised
      {"Stage", "bad code", true},     // typed but invalid
      {"Club", "NOPE", false},         // chosen, yet not on the sheet
      {"Conf", "", false},             // stays without code
      {"???", "PHYS", false},          // no key
      {"Sport", "PHYS", false},
      {"sport!", "UE-ALGO", false},    // same key, later: wins
      {"Blank", " ", true},
  };
  // Stage and Club are missing because a typed code must be well formed and a chosen one must be
  // on the sheet. Conf and Blank are missing for another reason: they say no code, so they have
  // none to list.
  const std::map<std::string, StandingCode> expected = {
      {"algo", {"UE-ALGO", false}}, {"labo", {"X-1", true}}, {"sport", {"UE-ALGO", false}}};
  EXPECT_EQ(pairing::standing(list, kRows), expected);
  EXPECT_EQ(pairing::honoured(list, kRows),
            (std::map<std::string, std::string>{{"algo", "UE-ALGO"}, {"labo", "X-1"}, {"sport", "UE-ALGO"}}));
  // Conf and Blank do appear here, since an answer of no code still counts as an answer. The
  // difference from honoured is what lets such an answer hide the cohort's.
  EXPECT_EQ(pairing::standing_keys(list, kRows), (std::set<std::string>{"algo", "blank", "conf", "labo", "sport"}));
}

TEST(StandingAnswers, OwnStandingAnswersHideTheCohortsOthersDoNot) {
  const Pairings own = {{"Conf", "", false}, {"Labo", "bad code", true}, {"Club", "NOPE", false}, {"Algo", "PHYS", false}};
  const std::vector<SharedAnswer> shared = {
      {"conf", "PHYS", 3, false}, {"labo", "UE-ALGO", 2, false}, {"club", "PHYS", 1, false},
      {"algo", "UE-ALGO", 5, false}, {"stage", "ST-1", 1, true}, {"!!", "PHYS", 9, false}};
  // The student's list is kept whole, including answers that do not stand, and shared ones are
  // appended. Conf and Algo stand and so block theirs; Labo and Club do not, so the cohort's
  // answers follow them. Being later in the list matters, as the last usable answer for a key
  // wins. The keyless !! is dropped despite its nine votes.
  Pairings expected = own;
  expected.push_back({"labo", "UE-ALGO", false});
  expected.push_back({"club", "PHYS", false});
  expected.push_back({"stage", "ST-1", true});
  EXPECT_EQ(pairing::effective_pairings(own, shared, kRows), expected);
}

TEST(PairedCodes, AnswersOverrideAutomaticCodesButNoCodeRemovesNone) {
  const std::vector<AgendaEvent> events = {
      event("Physique", "phys"),  // automatic PHYS, answered UE-ALGO
      event("Algorithmique G1"),  // automatic UE-ALGO, answered "no code"
      event("Labo"),              // no automatic code, answered by typing
      event("Club", "OWN"),       // answer does not stand: keeps its own code
      event("Sport"),
  };
  // Answers reach events by key, so LABO G2 applies to the event Labo. The empty answer for
  // Algorithmique leaves the automatic UE-ALGO in place, and XX is not on the sheet, so Club keeps
  // OWN.
  const Pairings answers = {
      {"physique", "UE-ALGO", false}, {"Algorithmique", "", false}, {"LABO G2", "lab-9", true}, {"Club", "XX", false}};
  EXPECT_EQ(codes(pairing::resolve_ue_codes_paired(events, kRows, answers)),
            (std::vector<std::string>{"UE-ALGO", "UE-ALGO", "LAB-9", "OWN", ""}));
  // With no answers the result must equal the automatic one exactly, so pairing adds no change of
  // its own.
  EXPECT_EQ(pairing::resolve_ue_codes_paired(events, kRows, {}), ue_match::resolve_ue_codes(events, kRows));

  // A typed answer with an invalid code gives way to the cohort's answer.
  const Pairings own = {{"Labo", "lab 9", true}};
  // The inner space makes lab 9 invalid, so the cohort's PHYS is appended and then applied.
  const auto effective = pairing::effective_pairings(own, {{"labo", "PHYS", 4, false}}, kRows);
  EXPECT_EQ(codes(pairing::resolve_ue_codes_paired({event("Labo")}, kRows, effective)),
            (std::vector<std::string>{"PHYS"}));
}

TEST(CohortVotes, MostDistinctVotersWinATieSettlesNothing) {
  auto vote = [](std::string title, std::string code, std::string voter, bool typed = false) {
    return TitleVote{std::move(title), std::move(code), std::move(voter), typed};
  };
  const std::vector<TitleVote> votes = {
      // 2 to 2: nothing
      vote("tp", "A", "v1"), vote("tp", "A", "v2"), vote("tp", "B", "v3"), vote("tp", "B", "v4"),
      // 3 to 2, one voter counted once; UE-algo and UE-ALGO are one candidate
      vote("algo", "UE-algo", "v1"), vote("Algo G2", " UE-ALGO ", "v2"), vote("algo", "ue-algo", "v3", true),
      vote("algo", "UE-algo", "v1"), vote("algo", "PHYS", "v4"), vote("algo", "PHYS", "v5"),
      // one vote without rival settles; empty codes and keyless titles are ignored
      vote("stage", "st-1", "v9", true), vote("stage", "  ", "v1"), vote("stage", "", "v2"),
      vote("!!!", "PHYS", "v1"),
  };
  // For algo, v1, v2 and v3 make three distinct voters against two for PHYS; v1 voting twice adds
  // nothing. One typed vote among the three is enough to mark the answer as typed. The code keeps
  // a spelling found in the votes, as the lower-case st-1 shows, so it is not normalised here.
  EXPECT_EQ(pairing::settled(votes),
            (std::vector<SharedAnswer>{{"algo", "UE-ALGO", 3, true}, {"stage", "st-1", 1, true}}));
  EXPECT_TRUE(pairing::settled({}).empty());
}

TEST(SheetUnitTable, TypedCodesUsedThisWeekAreAddedOnce) {
  const Pairings answers = {
      {"Labo", "lab-9", true},       // used by two events
      {"Stage", "ue-algo", true},    // a sheet code: stands untyped, adds nothing
      {"Forum", "frm-1", true},      // used by an event with a blank title
      {"Sortie", "out-2", true},     // no event uses it
      {"Club", "club-3", false},     // chosen, not typed: never added
  };
  const std::vector<AgendaEvent> events = {
      event("Physique", "PHYS"), event(" Labo G1 ", "LAB-9"), event("Labo G2", "lab-9"),
      event("Stage", "UE-ALGO"), event("  ", "FRM-1"),        event("Club", "CLUB-3"), event("Autre", ""),
  };
  std::vector<SheetUe> expected = kRows;
  // LAB-9 is used by two events in different case and added once, labelled with the trimmed title
  // of the first. With a blank title the note stands alone, without brackets.
  expected.push_back({"Labo G1 (code saisi hors feuille de scolarité)", "LAB-9"});
  expected.push_back({"code saisi hors feuille de scolarité", "FRM-1"});
  EXPECT_EQ(pairing::ue_block(kRows, events, answers), expected);
  // Codes carried by the events are not enough: without a typed answer behind them, LAB-9 and
  // FRM-1 add no row.
  EXPECT_EQ(pairing::ue_block(kRows, events, {}), kRows);
}

}  // namespace
