// Which catalogue unit a timetable event belongs to. Event titles are free
// text ("TP INF 101 Algorithmique", "ELEC S5 - Cours", "Anglais"), so three
// means are tried, most certain first: a unit code written in the event's
// text, an acronym with a semester marker, then a word-overlap score against
// the units' sheets.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fpc.hpp"
#include "core/models.hpp"
#include "core/regex.hpp"

namespace velk_core::fpc {

// The short codes that count as unit codes; also the result of a scan.
using CodeSet = std::set<std::string, std::less<>>;

// The patterns are matched without the caseless flag: "inf101" in a title is
// not a unit code. Their classes are Unicode-aware (\d, \s and \b).
inline constexpr re::LazyRegex UE_CODE_RE{R"(\b([A-Z]{2,5}\d{2,4})\b)", re::kNone, "valid UE code regex"};
inline constexpr re::LazyRegex UE_CANDIDATE_RE{R"(\b([A-Z]{2,5})\s?(\d{2,4})\b)", re::kNone,
                                               "valid UE candidate regex"};
inline constexpr re::LazyRegex TITLE_ACRONYM_RE{R"(^([A-Z]{3,6})\b)", re::kNone, "valid title acronym regex"};
inline constexpr re::LazyRegex SEMESTER_MARKER_RE{R"(\bS(\d+)\b)", re::kNone, "valid semester marker regex"};

// The whole text is 2 to 5 capitals followed by 2 to 4 digits ("INF101").
bool is_ue_code(std::string_view text);

// 4 to 12 bytes, a capital A-Z first, then capitals and ASCII digits
// ("ELEC", "TAF2A").
bool is_code_shaped(std::string_view text);

// The catalogue codes that look like unit codes.
CodeSet ue_code_set(const std::vector<UeListEntry>& catalogue);

// The first code candidate of `text` ("INF 101" reads as "INF101") that is in
// `codes`, itself or with its last digit turned to "0" (the catalogue often
// keys a family of units under its "…0" code).
std::optional<std::string> resolve_catalog_code(std::string_view text, const CodeSet& codes);

// The search words of a text: ASCII letter and digit runs, lower-cased, at
// least 4 bytes, without the stop words, each once in order of first
// occurrence. Accented letters split words ("débutants" gives "butants"), the
// same way on titles and on sheets.
std::vector<std::string> build_tokens_raw(std::string_view text);

// The code of the sheet sharing the largest part of the title's words, when
// that part reaches 60 %; among equal scores the earlier sheet wins.
std::optional<std::string> match_event_to_ue(std::string_view title, const std::vector<FicheMatchDoc>& docs);

// The unit codes of a list of events (a group's timetable), each event tried
// by code, then by acronym and semester, then by words. Each distinct title is
// word-scored once per call.
CodeSet extract_codes_from_events_with_fiches(const std::vector<models::AgendaEvent>& events,
                                              const std::vector<UeListEntry>& catalogue,
                                              const std::vector<FicheMatchDoc>& docs);

}  // namespace velk_core::fpc
