/*
 * Maps timetable events to sheet units by comparing folded text. The rows are first turned into
 * entries, then each event tries its own code against them, then its title, and last keeps its own
 * code even if the sheet lacks it. Title matching ranks the entries by rule and compares shared
 * words only when no entry satisfies a ranked rule. Every choice from a title goes through the
 * same last step, which gives nothing on a tie. Comparisons are byte by byte, so both sides must
 * have been folded the same way.
 */
#include "core/emargement/ue_match.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <set>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::ue_match {
namespace {

// Both lists are kept sorted for the binary search.
constexpr std::array<std::string_view, 30> kStopWords = {
    "a",  "and", "at", "au", "aux", "avec", "d",   "dans", "de",  "des", "du",   "en", "et",  "for", "in",
    "l",  "la",  "le", "les", "of", "on",   "or",  "par",  "pour", "sur", "the", "to", "un",  "une", "with"};
static_assert(std::ranges::is_sorted(kStopWords));

constexpr std::array<std::string_view, 15> kGenericWords = {
    "atelier", "conference", "controle", "cours",     "divers",  "evenement", "evenements", "examen",
    "presentation", "projet", "rattrapage", "reunion", "soutenance", "td", "tp"};
static_assert(std::ranges::is_sorted(kGenericWords));

// Searched linearly, so the order is free, unlike the two lists above.
constexpr std::array<std::string_view, 5> kGroupPrefixes = {"groupe", "grp", "gr", "td", "tp"};

// Acronyms longer than this are not abbreviations anyone writes.
constexpr std::size_t kAcronymMaxWords = 12;
// A code stem shorter than this matches too many titles by chance.
constexpr std::size_t kStemMinBytes = 3;
constexpr std::size_t kSharedMinChars = 3;

// Scores of `claim`, best first.
enum class Score { kSameWords = 0, kLabelPrefix = 1, kCodeAcronym = 2 };

// Whether `word` can be written with the characters of `key`, each used at
// most once.
bool spelled_from(std::string_view word, std::string_view key) {
  // Counts each character of the key, then spends them: with key "proj5" the word "proj" passes,
  // while "projet" fails at the "e" and "pop" at its second "p".
  std::map<char32_t, std::size_t> available;
  for (std::size_t i = 0; i < key.size();) ++available[unicode::next(key, i)];
  for (std::size_t i = 0; i < word.size();) {
    auto it = available.find(unicode::next(word, i));
    if (it == available.end() || it->second == 0) return false;
    --it->second;
  }
  return true;
}

// A unit labelled only with a generic word ("Projet") would claim every
// project of the year; it claims a title only when a title word looks like
// its code written out ("Projet PROJ" for PROJ5).
bool generic_label_fits(const std::vector<std::string>& title_words, std::string_view key) {
  // Key "proj5" has 5 characters, so a word needs at least 3 of them (2 * 3 >= 5). The half-length
  // rule keeps a short word from passing for a long code, whose many letters would spell it by
  // chance.
  const std::size_t key_chars = unicode::scalar_count(key);
  return std::any_of(title_words.begin(), title_words.end(), [&](const std::string& w) {
    const std::size_t chars = unicode::scalar_count(w);
    return chars >= 3 && 2 * chars >= key_chars && spelled_from(w, key);
  });
}

// A labelled unit is judged by its label alone; the code is tried as an acronym only when the
// label gave no words. No result means the unit makes no claim on the title.
std::optional<Score> score(const Entry& entry, const std::vector<std::string>& title_words) {
  if (!entry.words.empty()) {
    if (entry.words == title_words) return Score::kSameWords;
    const bool prefix = entry.words.size() < title_words.size() &&
                        std::equal(entry.words.begin(), entry.words.end(), title_words.begin());
    if (!prefix) return std::nullopt;
    if (entry.words.size() == 1 && is_generic_word(entry.words.front()) &&
        !generic_label_fits(title_words, entry.key))
      return std::nullopt;
    return Score::kLabelPrefix;
  }
  // The number at the end of a code has no counterpart in the title's initials: "mdf5" is matched
  // as "mdf".
  std::string_view stem = entry.key;
  while (!stem.empty() && ascii::is_digit(stem.back())) stem.remove_suffix(1);
  // With ASCII only, one byte is one character, so the minimum stem length in bytes is also one in
  // characters.
  const bool ascii = std::all_of(stem.begin(), stem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (stem.size() < kStemMinBytes || !ascii) return std::nullopt;
  const std::vector<std::string> letters = acronym(title_words);
  const std::span<const std::string> all(letters);
  // `initials` must start at the first word it is given, so each later starting word is tried too:
  // "mfa" fails on cours, mecanique, fluides, avances but matches from mecanique on.
  for (std::size_t i = 0; i < all.size(); ++i)
    if (initials(all.subspan(i), stem)) return Score::kCodeAcronym;
  return std::nullopt;
}

}  // namespace

bool is_stop_word(std::string_view folded_word) { return std::ranges::binary_search(kStopWords, folded_word); }

bool is_generic_word(std::string_view folded_word) { return std::ranges::binary_search(kGenericWords, folded_word); }

// Splits the word into leading letters and the rest. "td3" gives the head "td" and the tail "3",
// and is a mark; "maths2" is not, as its head is neither one letter nor a known prefix. A bare
// number has no letters and is refused.
bool is_group_mark(std::string_view word) {
  std::size_t letters_end = 0;
  std::size_t letters = 0;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    if (!unicode::is_alphabetic(unicode::next(word, i))) {
      // `next` has already moved i past the character, so the letters end where that character
      // began.
      letters_end = at;
      break;
    }
    ++letters;
    letters_end = i;
  }
  if (letters == 0) return false;
  // An empty tail passes, which lets a prefix without a number through.
  if (!std::all_of(word.begin() + static_cast<std::ptrdiff_t>(letters_end), word.end(), ascii::is_digit)) return false;
  const std::string_view head = word.substr(0, letters_end);
  return letters == 1 || std::ranges::find(kGroupPrefixes, head) != kGroupPrefixes.end();
}

// Cuts the folded text at separators, then drops marks from the end: "projet a td3" becomes just
// "projet". The first word stays even if it looks like a mark, so a title such as "td3" still has
// something to match.
std::vector<std::string> words(std::string_view text) {
  const std::string folded = text::fold(text);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < folded.size();) {
    const std::size_t at = i;
    if (unicode::is_alphanumeric(unicode::next(folded, i))) continue;
    // Two separators in a row leave nothing between them, and no empty word is stored.
    if (at > start) out.emplace_back(folded, start, at - start);
    start = i;
  }
  // The last word has no separator after it, so the loop did not store it.
  if (folded.size() > start) out.emplace_back(folded, start, folded.size() - start);
  while (out.size() >= 2 && is_group_mark(out.back())) out.pop_back();
  return out;
}

bool shared(std::string_view word) {
  return !is_stop_word(word) && unicode::scalar_count(word) >= kSharedMinChars && !is_generic_word(word);
}

// Keys are unique in the result. Without that, a code printed on two rows would tie with itself in
// `claim` and be refused as ambiguous.
std::vector<Entry> block(const std::vector<SheetUe>& rows) {
  std::vector<Entry> out;
  std::set<std::string, std::less<>> taken;
  for (const SheetUe& row : rows) {
    std::string code(unicode::trim(row.code));
    std::string key = text::fold(code);
    if (key.empty() || !taken.insert(key).second) continue;
    out.push_back(Entry{std::move(code), std::move(key), words(row.label)});
  }
  return out;
}

std::optional<std::string> code_of(const AgendaEvent& event, const std::vector<Entry>& entries) {
  const std::string_view own = unicode::trim(event.ue_code);
  if (const std::string key = text::fold(own); !key.empty()) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
    // Returns the sheet's spelling of the code, not the event's.
    if (it != entries.end()) return it->code;
  }
  if (auto claimed = claim(words(event.title), entries)) return claimed;
  if (!own.empty()) return std::string(own);
  return std::nullopt;
}

AgendaEvent with_code(const AgendaEvent& event, const std::optional<std::string>& code) {
  AgendaEvent out = event;
  if (code && *code != event.ue_code) out.ue_code = *code;
  return out;
}

std::vector<AgendaEvent> resolve_ue_codes(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& rows) {
  const std::vector<Entry> entries = block(rows);
  // Returning early leaves the events untouched; going through `code_of` would still trim the
  // blanks around their own codes.
  if (entries.empty()) return events;
  std::vector<AgendaEvent> out;
  out.reserve(events.size());
  for (const AgendaEvent& e : events) out.push_back(with_code(e, code_of(e, entries)));
  return out;
}

// Keeps the codes of the best rule seen so far; a lower Score is better. For the title "mecanique
// fluides", a unit labelled "mecanique" scores as a prefix and is dropped once one labelled
// "mecanique fluides" scores as the same words.
std::optional<std::string> claim(const std::vector<std::string>& title_words, const std::vector<Entry>& entries) {
  if (title_words.empty()) return std::nullopt;
  std::optional<Score> best;
  std::vector<std::string> best_codes;
  for (const Entry& entry : entries) {
    const std::optional<Score> s = score(entry, title_words);
    if (!s) continue;
    if (!best || *s < *best) {
      best = s;
      best_codes.clear();
    }
    if (*s == *best) best_codes.push_back(entry.code);
  }
  // A tie under the best rule ends the search with nothing; shared words are not used to break it.
  if (best) return sole(best_codes);
  return shared_wording(title_words, entries);
}

std::optional<std::string> shared_wording(const std::vector<std::string>& title_words,
                                          const std::vector<Entry>& entries) {
  // The views point into title_words, which outlives the set.
  std::set<std::string_view> distinctive;
  for (const std::string& w : title_words)
    if (shared(w)) distinctive.insert(w);
  std::size_t best = 0;
  std::vector<std::string> best_codes;
  for (const Entry& entry : entries) {
    const auto count = static_cast<std::size_t>(std::count_if(
        entry.words.begin(), entry.words.end(), [&](const std::string& w) { return shared(w) && distinctive.contains(w); }));
    // Without the zero test, a unit sharing no word would equal the initial best of 0, and a lone
    // such unit would be chosen.
    if (count == 0 || count < best) continue;
    if (count > best) {
      best = count;
      best_codes.clear();
    }
    best_codes.push_back(entry.code);
  }
  return sole(best_codes);
}

std::vector<std::string> acronym(const std::vector<std::string>& title_words) {
  std::vector<std::string> out;
  for (const std::string& w : title_words) {
    // The limit counts kept words only; stop words do not use it up.
    if (out.size() == kAcronymMaxWords) break;
    if (!is_stop_word(w)) out.push_back(w);
  }
  return out;
}

// For "mecadyfl", mecanique can end at bytes 1 to 4, dynamique then at 5 or 6, and fluides at 7 or
// 8; 8 is the whole text after three words, so it matches.
bool initials(std::span<const std::string> words, std::string_view text) {
  constexpr std::size_t kMinChunks = 3;
  // Every chunk is a non-empty prefix of its word, so a text longer than the
  // words together cannot be cut; this also bounds the work below.
  std::size_t room = 0;
  for (const std::string& w : words) room += w.size();
  if (text.empty() || text.size() > room) return false;
  // reached[p]: the first j chunks can end at byte p. All cuts are tried at
  // once, one word at a time.
  std::vector<bool> reached(text.size() + 1, false);
  reached[0] = true;
  for (std::size_t j = 0; j < words.size(); ++j) {
    const std::string_view word = words[j];
    std::vector<bool> next(text.size() + 1, false);
    bool any = false;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
      if (!reached[pos]) continue;
      for (std::size_t end = pos; end < text.size();) {
        // Stepping by whole characters keeps a chunk from ending inside a multi-byte one.
        unicode::next(text, end);
        if (!word.starts_with(text.substr(pos, end - pos))) break;  // no longer chunk is a prefix either
        next[end] = true;
        any = true;
      }
    }
    // The text must end on the third word or later: "mecady" is used up after two words and is
    // refused, since no further chunk can start at its end. Words left over after the match do not
    // matter.
    if (j + 1 >= kMinChunks && next[text.size()]) return true;
    if (!any) return false;
    reached = std::move(next);
  }
  return false;
}

std::optional<std::string> sole(const std::vector<std::string>& codes) {
  if (codes.size() != 1) return std::nullopt;
  return codes.front();
}

}  // namespace velk_core::emargement::ue_match
