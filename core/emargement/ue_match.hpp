// Gives each timetable event the code of the sheet's teaching unit it
// belongs to: its own code when the sheet prints it, else one read from its
// title (same words, a label prefix, the code's acronym, shared distinctive
// words). A rule that cannot choose between two units chooses nothing: a
// wrong code on a signed sheet is worse than an empty one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/emargement/header.hpp"
#include "core/models.hpp"

namespace velk_core::emargement::ue_match {

using header::SheetUe;
using models::AgendaEvent;

// One sheet unit, ready for matching.
struct Entry {
  std::string code;                // the row's code, trimmed: what events receive
  std::string key;                 // the folded code, never empty
  std::vector<std::string> words;  // `words` of the label, possibly none
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The title words that give no acronym letter and never count as shared.
bool is_stop_word(std::string_view folded_word);
// Words naming a kind of class rather than a subject.
bool is_generic_word(std::string_view folded_word);

// The folded words of a text, cut at every non-alphanumeric character;
// trailing group marks are dropped as long as two words remain.
std::vector<std::string> words(std::string_view text);

// "g2", "a", "td3", "groupe": a single letter or a group prefix, followed
// only by ASCII digits.
bool is_group_mark(std::string_view folded_word);

// A word distinctive enough to count when two wordings are compared.
bool shared(std::string_view folded_word);

// The units of the rows with a non-blank code; the first row of a code wins.
std::vector<Entry> block(const std::vector<SheetUe>& rows);

std::optional<std::string> code_of(const AgendaEvent& event, const std::vector<Entry>& entries);

// Unchanged when there is no code or it is already the event's, byte for byte.
AgendaEvent with_code(const AgendaEvent& event, const std::optional<std::string>& code);

std::vector<AgendaEvent> resolve_ue_codes(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& rows);

// The unit a title's words name, by the best-scoring rule that finds one.
std::optional<std::string> claim(const std::vector<std::string>& title_words, const std::vector<Entry>& entries);

// The unit sharing the most distinctive words with the title, if only one.
std::optional<std::string> shared_wording(const std::vector<std::string>& title_words,
                                          const std::vector<Entry>& entries);

// The title words without stop words, at most 12 of them.
std::vector<std::string> acronym(const std::vector<std::string>& title_words);

// Whether `text` cuts into at least three chunks that begin the list's
// consecutive words from the first one on ("mdf", "mecadyfl" against
// mecanique dynamique fluides).
bool initials(std::span<const std::string> words, std::string_view text);

// The code when there is exactly one.
std::optional<std::string> sole(const std::vector<std::string>& codes);

}  // namespace velk_core::emargement::ue_match
