/*
 * Works out which unit code stands for a timetable title, from a student's own answers, the
 * cohort's votes and the codes the sheet prints. settled reduces the votes to at most one answer
 * per title, and effective_pairings places those after the student's own, an order that matters
 * because standing lets the later answer of a key win. What standing accepts for the sheet then
 * feeds resolve_ue_codes_paired and ue_block; the latter reads the events' codes, so they must be
 * resolved first.
 */
#include "core/emargement/pairing.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/emargement/ue.hpp"
#include "core/emargement/ue_match.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::pairing {
namespace {

using ue::trimmed;

// Longer than any code a school prints; also keeps stored answers small.
constexpr std::size_t kTypedCodeMaxBytes = 32;

bool code_char(char c) {
  return ascii::is_alnum(c) || c == '-' || c == '_';
}

// The sheet's codes as printed (trimmed), by folded form; the first row of a
// form wins.
std::map<std::string, std::string> sheet_codes(const std::vector<SheetUe>& rows) {
  // Rows without a code get no entry, so a blank answer finds no match here in standing.
  std::map<std::string, std::string> out;
  for (const SheetUe& row : rows)
    if (std::string key = text::fold(row.code); !key.empty()) out.try_emplace(std::move(key), trimmed(row.code));
  return out;
}

// The set of voters behind one folded code of one title.
struct Candidate {
  // The smallest spelling voted, so the order of the votes does not change the result.
  std::string code;
  std::set<std::string> voters;
  bool typed = false;
};

}  // namespace

// Votes and shared answers already carry keys and pass through here again, so the key of a key
// must be that same key; otherwise a shared answer would miss its title.
std::optional<std::string> title_key(std::string_view title) {
  const std::vector<std::string> words = ue_match::words(title);
  if (words.empty()) return std::nullopt;
  std::string key = words.front();
  for (std::size_t i = 1; i < words.size(); ++i) {
    key += ' ';
    key += words[i];
  }
  return key;
}

std::optional<std::string> ue_code(std::string_view typed) {
  // Normalising comes before the checks: " ue-algo " gives "UE-ALGO", while "UE 12" fails on its
  // inner blank. Emptiness is tested apart because all_of accepts an empty string.
  std::string code = unicode::to_upper(unicode::trim(typed));
  if (code.empty() || code.size() > kTypedCodeMaxBytes || !std::all_of(code.begin(), code.end(), code_char))
    return std::nullopt;
  return code;
}

std::vector<TitlePairing> without_pairing(const std::vector<TitlePairing>& list, std::string_view title) {
  const std::optional<std::string> key = title_key(title);
  // Without this return, entries whose own title has no key would compare equal to the missing key
  // and be dropped.
  if (!key) return list;
  std::vector<TitlePairing> out;
  for (const TitlePairing& p : list)
    if (title_key(p.title) != key) out.push_back(p);
  return out;
}

std::vector<TitlePairing> answered(const std::vector<TitlePairing>& list, std::string_view title,
                                   std::string_view code, bool typed) {
  if (!title_key(title)) return list;
  std::vector<TitlePairing> out = without_pairing(list, title);
  // The code is stored unchecked, since whether it holds depends on the sheet and is decided in
  // standing. An empty one is kept as the wish for no code.
  out.push_back(TitlePairing{trimmed(title), trimmed(code), typed});
  return out;
}

std::vector<TitlePairing> with_pairing(const std::vector<TitlePairing>& list, std::string_view title,
                                       std::string_view code) {
  return answered(list, title, code, false);
}

std::vector<TitlePairing> with_typed_pairing(const std::vector<TitlePairing>& list, std::string_view title,
                                             std::string_view code) {
  return answered(list, title, code, true);
}

std::map<std::string, StandingCode> standing(const std::vector<TitlePairing>& list,
                                             const std::vector<SheetUe>& rows) {
  const std::map<std::string, std::string> on_sheet = sheet_codes(rows);
  std::map<std::string, StandingCode> out;
  for (const TitlePairing& p : list) {
    std::optional<std::string> key = title_key(p.title);
    if (!key) continue;
    // The sheet is asked first, so a typed "ue-algo" that it prints as "UE-Algo" takes the printed
    // form, with typed false. An answer that fails both tests is skipped and leaves an earlier one
    // of its key in place.
    if (const auto it = on_sheet.find(text::fold(p.code)); it != on_sheet.end()) {
      out.insert_or_assign(std::move(*key), StandingCode{it->second, false});
    } else if (p.typed) {
      if (std::optional<std::string> code = ue_code(p.code))
        out.insert_or_assign(std::move(*key), StandingCode{std::move(*code), true});
    }
  }
  return out;
}

std::map<std::string, std::string> honoured(const std::vector<TitlePairing>& list, const std::vector<SheetUe>& rows) {
  std::map<std::string, std::string> out;
  for (auto& [key, stands] : standing(list, rows)) out.emplace(key, std::move(stands.code));
  return out;
}

std::set<std::string> standing_keys(const std::vector<TitlePairing>& list, const std::vector<SheetUe>& rows) {
  const std::map<std::string, std::string> codes = honoured(list, rows);
  std::set<std::string> out;
  for (const TitlePairing& p : list) {
    std::optional<std::string> key = title_key(p.title);
    // A blank code never reaches honoured, so it is tested apart; counting it as standing keeps
    // the cohort's answer off that title.
    if (key && (unicode::trim(p.code).empty() || codes.contains(*key))) out.insert(std::move(*key));
  }
  return out;
}

std::vector<TitlePairing> effective_pairings(const std::vector<TitlePairing>& own,
                                             const std::vector<SharedAnswer>& shared,
                                             const std::vector<SheetUe>& rows) {
  const std::set<std::string> mine = standing_keys(own, rows);
  std::vector<TitlePairing> out = own;
  for (const SharedAnswer& s : shared) {
    const std::optional<std::string> key = title_key(s.title);
    // Appended answers would win in standing, so titles the student has settled are left out. An
    // own answer that does not stand on this sheet lets the shared one through.
    if (key && !mine.contains(*key)) out.push_back(TitlePairing{s.title, s.code, s.typed});
  }
  return out;
}

std::optional<std::string> paired_code(const AgendaEvent& event, const std::map<std::string, std::string>& honoured) {
  const std::optional<std::string> key = title_key(event.title);
  if (!key) return std::nullopt;
  const auto it = honoured.find(*key);
  if (it == honoured.end()) return std::nullopt;
  return it->second;
}

std::vector<AgendaEvent> resolve_ue_codes_paired(const std::vector<AgendaEvent>& events,
                                                 const std::vector<SheetUe>& rows,
                                                 const std::vector<TitlePairing>& pairings) {
  std::vector<AgendaEvent> resolved = ue_match::resolve_ue_codes(events, rows);
  const std::map<std::string, std::string> answers = honoured(pairings, rows);
  if (answers.empty()) return resolved;
  for (AgendaEvent& e : resolved) e = ue_match::with_code(e, paired_code(e, answers));
  return resolved;
}

std::vector<SharedAnswer> settled(const std::vector<TitleVote>& votes) {
  // Title key, then folded code: votes for UE-algo and UE-ALGO are one
  // candidate.
  std::map<std::string, std::map<std::string, Candidate>> tally;
  for (const TitleVote& v : votes) {
    std::optional<std::string> key = title_key(v.title);
    std::string code = trimmed(v.code);
    // A vote for no code neither counts as a candidate nor causes a tie.
    if (!key || code.empty()) continue;
    Candidate& c = tally[std::move(*key)][text::fold(code)];
    // No voters yet means a new candidate, whose empty code would otherwise sort before every
    // spelling and stay. The voter must therefore be inserted after this test.
    if (c.voters.empty() || code < c.code) c.code = std::move(code);
    c.typed = c.typed || v.typed;
    c.voters.insert(v.voter);
  }
  std::vector<SharedAnswer> out;
  for (const auto& [key, candidates] : tally) {
    const Candidate* first = nullptr;
    bool tied = false;
    for (const auto& [folded, c] : candidates) {
      // A higher count clears an earlier tie: counts of 2, 2, 3 settle on the third code, while 2,
      // 2, 1 settle nothing.
      if (!first || c.voters.size() > first->voters.size()) {
        first = &c;
        tied = false;
      } else if (c.voters.size() == first->voters.size()) {
        tied = true;
      }
    }
    if (first && !tied) out.push_back(SharedAnswer{key, first->code, first->voters.size(), first->typed});
  }
  return out;
}

std::vector<SheetUe> ue_block(const std::vector<SheetUe>& rows, const std::vector<AgendaEvent>& events,
                              const std::vector<TitlePairing>& pairings) {
  const std::map<std::string, std::string> on_sheet = sheet_codes(rows);
  // standing is keyed by title but the events are looked up by code, so the typed codes are
  // indexed again by folded form.
  std::map<std::string, std::string> typed;
  for (auto& [key, stands] : standing(pairings, rows))
    if (stands.typed) typed.insert_or_assign(text::fold(stands.code), stands.code);

  std::vector<SheetUe> out = rows;
  std::set<std::string> added;
  for (const AgendaEvent& e : events) {
    std::string k = text::fold(e.ue_code);
    if (k.empty() || on_sheet.contains(k) || added.contains(k)) continue;
    const auto it = typed.find(k);
    if (it == typed.end()) continue;
    // The first event with a typed code names its row; added stops the later ones, so two sessions
    // of one code give a single row.
    const std::string_view title = unicode::trim(e.title);
    std::string label = title.empty() ? std::string(kTypedCodeNote)
                                      : std::string(title) + " (" + std::string(kTypedCodeNote) + ")";
    out.push_back(SheetUe{std::move(label), it->second});
    added.insert(std::move(k));
  }
  return out;
}

}  // namespace velk_core::emargement::pairing
