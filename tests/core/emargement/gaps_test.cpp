/*
 * Checks which event titles a user is asked to give a teaching-unit code for, in what order, and
 * which answer applies to each. Events without a code are grouped by a key made from their title;
 * the user's own answers come first, and the cohort's shared answers fill in where those do not
 * stand. The first tests pass FakeOps as the template argument, which isolates grouping and
 * ordering from the real title rules, and the last test runs the default rules on agenda events.
 */
#include "core/emargement/gaps.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/emargement/pairing.hpp"
#include "core/unicode.hpp"

namespace {

using namespace velk_core::emargement;
using header::SheetUe;
using pairing::Proposal;
using pairing::TitleGap;

struct Event {
  std::string title;
  std::string date;
  std::string ue_code;
};
struct Answer {
  std::string title;
  std::string code;
  // A typed code may stand even when the sheet does not list it; an untyped one must be on the
  // sheet.
  bool typed = false;
};
struct Shared {
  std::string title;
  std::string code;
  std::size_t votes = 0;
  bool typed = false;
};

// A small stand-in for the title-pairing rules: keys are folded words, a
// title equal to a label gets its code, an answer stands when its code is on
// the sheet (in any case) or is a well-formed typed code.
struct FakeOps {
  using Pairing = Answer;

  // Letters and digits form words and everything else separates them, so "Réunion", "réunion!" and
  // "Reunion" share the key "reunion". A title such as "!!!" has no words and gets no key, so it
  // is never asked.
  static std::optional<std::string> title_key(std::string_view title) {
    const std::string folded = header::fold(title);
    std::string key, word;
    // Adds a space only between words, and does nothing for an empty word, so a run of punctuation
    // leaves neither double nor trailing spaces.
    auto flush = [&] {
      if (word.empty()) return;
      if (!key.empty()) key += ' ';
      key += word;
      word.clear();
    };
    for (std::size_t i = 0; i < folded.size();) {
      // The call to next moves i past one code point, which is why the loop has no step of its
      // own; the start is kept so that all bytes of the character are copied together.
      const std::size_t at = i;
      const char32_t c = velk_core::unicode::next(folded, i);
      if (velk_core::unicode::is_alphanumeric(c))
        word += folded.substr(at, i - at);
      else
        flush();
    }
    // The last word has no separator after it and would be lost without this.
    flush();
    if (key.empty()) return std::nullopt;
    return key;
  }

  // Returns the sheet's spelling, not the caller's: "phys" gives "PHYS". An empty code matches
  // nothing, not even a row whose code is empty too.
  static std::optional<std::string> sheet_code(std::string_view code, const std::vector<SheetUe>& rows) {
    const std::string folded = header::fold(code);
    for (const SheetUe& r : rows)
      if (!folded.empty() && header::fold(r.code) == folded) return r.code;
    return std::nullopt;
  }

  // An event's own code wins over its title when the sheet has it. Otherwise a row whose label has
  // the same key gives the code, and with no match the event keeps what it had, as "Inconnu" keeps
  // "OTHER".
  static std::vector<Event> resolve_ue_codes(const std::vector<Event>& events, const std::vector<SheetUe>& rows) {
    std::vector<Event> out = events;
    for (Event& e : out) {
      if (auto own = sheet_code(e.ue_code, rows)) {
        e.ue_code = *own;
        continue;
      }
      for (const SheetUe& r : rows)
        if (!r.label.empty() && title_key(r.label) == title_key(e.title)) e.ue_code = r.code;
    }
    return out;
  }

  // Maps each key to its code and whether that code is off the sheet. The sheet is tried first, so
  // "phys" typed by hand for "Conf" is stored as PHYS and not as typed, while a typed "st-1"
  // becomes "ST-1". A later answer that stands replaces an earlier one with the same key.
  static std::map<std::string, std::pair<std::string, bool>> standing(const std::vector<Answer>& answers,
                                                                      const std::vector<SheetUe>& rows) {
    std::map<std::string, std::pair<std::string, bool>> out;
    for (const Answer& a : answers) {
      const auto key = title_key(a.title);
      if (!key) continue;
      if (auto code = sheet_code(a.code, rows))
        out[*key] = {*code, false};
      else if (a.typed && !a.code.empty())
        out[*key] = {velk_core::unicode::to_upper(a.code), true};
    }
    return out;
  }

  // Also includes answers with an empty code: choosing no code is a decision, and it must keep the
  // cohort's answer from being applied, as for "Séminaire".
  static std::set<std::string> standing_keys(const std::vector<Answer>& answers, const std::vector<SheetUe>& rows) {
    const auto honoured = standing(answers, rows);
    std::set<std::string> out;
    for (const Answer& a : answers)
      if (auto key = title_key(a.title); key && (a.code.empty() || honoured.contains(*key))) out.insert(*key);
    return out;
  }

  // Shared answers are added only for keys the user has not settled. The user's "XYZ" for "Labo"
  // does not stand, so the cohort's "ang" is added after it and gives ANG.
  static std::vector<Answer> effective_pairings(const std::vector<Answer>& own, const std::vector<Shared>& shared,
                                                const std::vector<SheetUe>& rows) {
    std::vector<Answer> out = own;
    const auto mine = standing_keys(own, rows);
    for (const Shared& s : shared)
      if (auto key = title_key(s.title); key && !mine.contains(*key)) out.push_back({s.title, s.code, s.typed});
    return out;
  }
};

const std::vector<SheetUe> kRows = {{"Algorithmique", "ALGO"}, {"Physique", "PHYS"}, {"", "ANG"}};
// The week starting on this date is left out of the questions, which removes "Accueil" on the 2nd
// and 3rd. "Sport" stays because it also occurs on the 10th.
const std::optional<std::string> kFirstWeek = "20240902";

// The three spellings of "Réunion" make one gap of 3 slots, and the one with an unreadable date is
// counted too. "Cours X" and "Inconnu" carry a code of their own and are not asked.
std::vector<Event> year_events() {
  return {
      {"Accueil", "20240902", ""},        {"Accueil", "20240903", " "},     {"Sport", "20240904", ""},
      {"Sport", "20240910", ""},          {"Algorithmique", "20240910", ""}, {"Cours X", "20240910", "phys"},
      {"Réunion", "20240911", ""},        {"réunion!", "20240912", ""},     {"Reunion", "bad date", ""},
      {"  Tutorat ", "20240913", ""},     {"Atelier", "20240913", ""},      {"Club", "20240913", ""},
      {"Conf", "20240916", ""},           {"Séminaire", "20240916", ""},    {"Labo", "20240916", ""},
      {"Labo", "20240917", ""},           {"Stage", "20240917", ""},        {"!!!", "20240917", ""},
      {"Inconnu", "20240917", "OTHER"},
  };
}

const std::vector<Answer> kOwn = {
    {"Algorithmique", "PHYS", false},  // coded automatically: never asked
    {"Conf", "phys", true},            // sheet code in another case: stands untyped
    {"Séminaire", "", false},          // stays without code
    {"Labo", "XYZ", false},            // not on the sheet: does not stand
};
const std::vector<Shared> kShared = {
    {"seminaire", "ALGO", 3, false},
    {"labo", "ang", 2, false},
    {"club", "NOPE", 4, false},
    {"stage", "st-1", 1, true},
};

std::vector<std::string> keys(const std::vector<TitleGap>& gaps) {
  std::vector<std::string> out;
  for (const auto& g : gaps) out.push_back(g.key);
  return out;
}

// Unanswered first: reunion with 3 slots, sport with 2, then atelier, club and tutorat with 1
// each, by key. The answered ones follow the same rule, so labo with 2 slots leads them.
TEST(TitleGaps, AnsweredLastThenMostFrequentThenByKey) {
  const auto gaps = pairing::title_gaps<FakeOps>(year_events(), kRows, kOwn, kShared, kFirstWeek);
  EXPECT_EQ(keys(gaps), (std::vector<std::string>{"reunion", "sport", "atelier", "club", "tutorat", "labo", "conf",
                                                  "seminaire", "stage"}));
  // For keys that are in the list only, since the found element is dereferenced at once.
  auto find = [&](std::string_view key) {
    return *std::find_if(gaps.begin(), gaps.end(), [&](const TitleGap& g) { return g.key == key; });
  };
  // The values are title, key, slots, code, mine, typed, shared, voters, shared_typed and
  // answered. The title is the spelling of the first event.
  EXPECT_EQ(find("reunion"), (TitleGap{"Réunion", "reunion", 3, "", false, false, "", 0, false, false}));
  EXPECT_EQ(find("sport").slots, 2u);  // the first-week event still counts
  EXPECT_EQ(find("tutorat").title, "Tutorat");
  EXPECT_EQ(find("club"), (TitleGap{"Club", "club", 1, "", false, false, "", 0, false, false}));
  EXPECT_EQ(find("conf"), (TitleGap{"Conf", "conf", 1, "PHYS", true, false, "", 0, false, true}));
  // Answered with an empty code. The cohort's ALGO is still shown as shared, but it does not
  // become the code.
  EXPECT_EQ(find("seminaire"), (TitleGap{"Séminaire", "seminaire", 1, "", true, false, "ALGO", 3, false, true}));
  EXPECT_EQ(find("labo"), (TitleGap{"Labo", "labo", 2, "ANG", false, false, "ANG", 2, false, true}));
  EXPECT_EQ(find("stage"), (TitleGap{"Stage", "stage", 1, "ST-1", false, true, "ST-1", 1, true, true}));

  // The string is compared whole, so the names and the order of the fields are part of what is
  // checked.
  EXPECT_EQ(velk_core::json::to_string(find("stage")),
            R"({"title":"Stage","key":"stage","slots":1,"code":"ST-1","mine":false,"typed":true,)"
            R"("shared":"ST-1","voters":1,"shared_typed":true,"answered":true})");
}

TEST(TitleGaps, FirstWeekTitlesAreAskedOnlyWithoutAnIntegrationWeek) {
  const auto with_week = pairing::title_gaps<FakeOps>(year_events(), kRows, kOwn, kShared, kFirstWeek);
  const auto first_keys = keys(with_week);
  EXPECT_EQ(std::count(first_keys.begin(), first_keys.end(), "accueil"), 0);
  const auto without = pairing::title_gaps<FakeOps>(year_events(), kRows, kOwn, kShared, std::nullopt);
  const auto ks = keys(without);
  // Stops the test if the title is missing, before the list is indexed.
  ASSERT_NE(std::find(ks.begin(), ks.end(), "accueil"), ks.end());
  EXPECT_EQ(without.front().key, "reunion");
  EXPECT_EQ(without[1].key, "accueil");  // two events, ahead of "sport" by key
}

// With no usable code on the sheet there is nothing to choose from, so the list is empty even
// though typed answers exist.
TEST(TitleGaps, ASheetWithoutCodesAsksNothing) {
  const std::vector<SheetUe> uncoded = {{"Algorithmique", " "}, {"Physique", ""}};
  EXPECT_TRUE(pairing::title_gaps<FakeOps>(year_events(), uncoded, kOwn, kShared, kFirstWeek).empty());
}

// "Labo" and "labo!" share a key, and the later one wins with 2 votes against 5: order decides,
// not the count. The NOPE answer is dropped because it is neither on the sheet nor typed, and the
// empty title because it has no key.
TEST(TitleGaps, ProposalsKeepStandingCodesAndTheLaterAnswerOfAKey) {
  const std::vector<Shared> shared = {
      {"Labo", "phys", 5, false}, {"labo!", "ALGO", 2, false}, {"club", "NOPE", 4, false},
      {"stage", "st-1", 1, true}, {"", "ALGO", 1, false},
  };
  const auto p = pairing::proposals<FakeOps>(shared, kRows);
  EXPECT_EQ(p, (std::map<std::string, Proposal>{{"labo", {"ALGO", 2, false}}, {"stage", {"ST-1", 1, true}}}));
}

velk_core::models::AgendaEvent agenda(std::string title, std::string date, std::string ue_code = "") {
  velk_core::models::AgendaEvent e;
  e.title = std::move(title);
  e.date = std::move(date);
  e.ue_code = std::move(ue_code);
  return e;
}

// Under the real rules a group mark is not part of the key: "Conf G1" and "conf g2" make one gap
// "conf" with 2 slots, titled after the first.
TEST(TitleGaps, TheModuleRulesDecideWhatIsAskedAndWhatApplies) {
  const std::vector<SheetUe> rows = {{"Algorithmique", "UE-ALGO"}, {"Physique", "PHYS"}, {"", "ANG"}};
  const std::vector<velk_core::models::AgendaEvent> events = {
      agenda("Cours Algorithmique G2", "20240910"),  // coded from its title: never asked
      agenda("Sport", "20240910", "phys"),           // own code on the sheet: never asked
      agenda("Accueil", "20240902"),                 // first week only
      agenda("Conf G1", "20240911"),  agenda("conf g2", "20240912"), agenda("Séminaire", "20240911"),
      agenda("Labo", "20240912"),     agenda("Club", "20240913"),    agenda("Stage", "20240913", " "),
  };
  const std::vector<pairing::TitlePairing> own = {
      {"Cours Algorithmique", "PHYS", false},  // answered, but the title is coded automatically
      {"conf", "ang", false},                  // a sheet code in another case
      {"Séminaire", "", false},                // stays without code
      {"Labo", "XYZ", false},                  // not on the sheet: the cohort's answer applies
  };
  const std::vector<pairing::SharedAnswer> shared = {
      {"seminaire", "UE-ALGO", 3, false}, {"labo", "phys", 2, false},
      {"club", "NOPE", 4, false},  // neither on the sheet nor typed
      {"stage", "st-1", 1, true},
  };
  const auto gaps = pairing::title_gaps(events, rows, own, shared, std::string("20240902"));
  const std::vector<TitleGap> expected = {
      {"Club", "club", 1, "", false, false, "", 0, false, false},
      {"Conf G1", "conf", 2, "ANG", true, false, "", 0, false, true},
      {"Labo", "labo", 1, "PHYS", false, false, "PHYS", 2, false, true},
      {"Séminaire", "seminaire", 1, "", true, false, "UE-ALGO", 3, false, true},
      {"Stage", "stage", 1, "ST-1", false, true, "ST-1", 1, true, true},
  };
  EXPECT_EQ(gaps, expected);
  // Without a first week "Accueil" counts as well: accueil, conf, seminaire, labo, club and stage
  // make six.
  EXPECT_EQ(pairing::uncoded_titles(events, rows, std::nullopt).size(), 6u);
  // Proposals do not look at the user's own answers, so "seminaire" appears here although the user
  // chose to leave it without a code.
  EXPECT_EQ(pairing::proposals(shared, rows),
            (std::map<std::string, Proposal>{
                {"labo", {"PHYS", 2, false}}, {"seminaire", {"UE-ALGO", 3, false}}, {"stage", {"ST-1", 1, true}}}));
}

}  // namespace
