// The students' answers for timetable titles that automatic matching codes
// badly or not at all, and the cohort's votes that settle a title for every
// member who has not answered it. Titles are always compared by their key
// (folded words, trailing group mark dropped), never by their raw text.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/emargement/header.hpp"
#include "core/json.hpp"
#include "core/models.hpp"

namespace velk_core::emargement::pairing {

using header::SheetUe;
using models::AgendaEvent;

// One answer of a student. An empty code asks that the title stay without one.
struct TitlePairing {
  std::string title;  // trimmed, as the student saw it
  std::string code;   // trimmed
  bool typed = false;  // typed by hand rather than chosen from the sheet's table

  static constexpr std::string_view json_name = "TitlePairing";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("title", &TitlePairing::title), field("code", &TitlePairing::code),
                      field("typed", &TitlePairing::typed).or_default()};
  }
  friend bool operator==(const TitlePairing&, const TitlePairing&) = default;
};

// One cohort member's stored answer, counted as a vote.
struct TitleVote {
  std::string title;  // the title key it was stored under
  std::string code;   // may be empty
  std::string voter;  // pseudonymous, never the user name
  bool typed = false;

  static constexpr std::string_view json_name = "TitleVote";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("title", &TitleVote::title), field("code", &TitleVote::code),
                      field("voter", &TitleVote::voter), field("typed", &TitleVote::typed)};
  }
  friend bool operator==(const TitleVote&, const TitleVote&) = default;
};

// The cohort's settled answer for one title.
struct SharedAnswer {
  std::string title;  // the title key
  std::string code;   // as voted, trimmed
  std::size_t votes = 0;  // distinct voters for that code
  bool typed = false;     // at least one of those votes was typed

  static constexpr std::string_view json_name = "SharedAnswer";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("title", &SharedAnswer::title), field("code", &SharedAnswer::code),
                      field("votes", &SharedAnswer::votes), field("typed", &SharedAnswer::typed)};
  }
  friend bool operator==(const SharedAnswer&, const SharedAnswer&) = default;
};

// The code an answer gives on this sheet.
struct StandingCode {
  std::string code;  // the sheet's form, or the normalised typed code
  bool typed = false;
  friend bool operator==(const StandingCode&, const StandingCode&) = default;
};

// A title's folded words joined by single spaces; none without any word.
// A key is its own key.
std::optional<std::string> title_key(std::string_view title);

// A hand-typed code, trimmed and upper-cased: 1 to 32 ASCII letters, digits,
// '-' or '_'; none for anything else.
std::optional<std::string> ue_code(std::string_view typed);

// The list with this answer replacing any earlier one for the same title key,
// at the end. A title without key leaves the list unchanged.
std::vector<TitlePairing> answered(const std::vector<TitlePairing>& list, std::string_view title,
                                   std::string_view code, bool typed);
std::vector<TitlePairing> with_pairing(const std::vector<TitlePairing>& list, std::string_view title,
                                       std::string_view code);
std::vector<TitlePairing> with_typed_pairing(const std::vector<TitlePairing>& list, std::string_view title,
                                             std::string_view code);
std::vector<TitlePairing> without_pairing(const std::vector<TitlePairing>& list, std::string_view title);

// The answers still valid for this sheet, by title key: a code the sheet
// prints (in any case; then never typed), or a well-formed typed code. The
// later answer of a key wins.
std::map<std::string, StandingCode> standing(const std::vector<TitlePairing>& list,
                                             const std::vector<SheetUe>& rows);
std::map<std::string, std::string> honoured(const std::vector<TitlePairing>& list, const std::vector<SheetUe>& rows);
// The keys of the standing answers, "stay without code" answers included.
std::set<std::string> standing_keys(const std::vector<TitlePairing>& list, const std::vector<SheetUe>& rows);

// The student's own answers, then the cohort's for the titles where the
// student has no standing answer.
std::vector<TitlePairing> effective_pairings(const std::vector<TitlePairing>& own,
                                             const std::vector<SharedAnswer>& shared,
                                             const std::vector<SheetUe>& rows);

// The code an answer gives the event's title, if any.
std::optional<std::string> paired_code(const AgendaEvent& event, const std::map<std::string, std::string>& honoured);

// Automatic codes, overridden by the answers that stand. A "stay without
// code" answer does not take an automatic code away.
std::vector<AgendaEvent> resolve_ue_codes_paired(const std::vector<AgendaEvent>& events,
                                                 const std::vector<SheetUe>& rows,
                                                 const std::vector<TitlePairing>& pairings);

// Per title key, the code with the most distinct voters; a tie settles
// nothing. Titles come in ascending key order.
std::vector<SharedAnswer> settled(const std::vector<TitleVote>& votes);

inline constexpr std::string_view kTypedCodeNote = "code saisi hors feuille de scolarité";

// The sheet's unit rows, followed by one row for each hand-typed code that an
// event of the week uses and the sheet does not print.
std::vector<SheetUe> ue_block(const std::vector<SheetUe>& rows, const std::vector<AgendaEvent>& events,
                              const std::vector<TitlePairing>& pairings);

}  // namespace velk_core::emargement::pairing
