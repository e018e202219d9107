#include "core/ue_match.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::fpc {
namespace {

constexpr std::size_t kMinCodeShapedBytes = 4;
constexpr std::size_t kMaxCodeShapedBytes = 12;
constexpr std::size_t kMinTokenBytes = 4;
// Share of a title's words a sheet must hold. The score is kept in single
// precision on purpose: 3 words of 5 must land exactly on the threshold.
constexpr float kMinWordShare = 0.6f;

// Unaccented spellings only: words are cut at accented letters before this
// list is looked at.
constexpr std::array<std::string_view, 10> kStopWords{"pour",  "avec",   "leur",    "dans",    "cours",
                                                      "cette", "avance", "avancee", "avances", "avancees"};

// Which sheet shares the most words with a title, by way of a word -> sheets
// map, so that scoring a title costs its own words rather than every word of
// every sheet.
class SheetIndex {
 public:
  explicit SheetIndex(const std::vector<FicheMatchDoc>& docs) : docs_(docs), counts_(docs.size(), 0) {
    for (std::uint32_t i = 0; i < docs.size(); ++i) {
      for (const auto& token : docs[i].tokens) {
        auto& sheets = postings_[token];
        // A word repeated within one sheet counts once for it.
        if (sheets.empty() || sheets.back() != i) sheets.push_back(i);
      }
    }
  }

  // `words` are distinct, as `build_tokens_raw` gives them.
  std::optional<std::string> best_code(const std::vector<std::string>& words) {
    if (words.empty() || docs_.empty()) return std::nullopt;
    std::fill(counts_.begin(), counts_.end(), 0);
    for (const auto& word : words) {
      const auto it = postings_.find(word);
      if (it == postings_.end()) continue;
      for (const std::uint32_t i : it->second) ++counts_[i];
    }
    // The words are a fixed number, so the highest count is the highest
    // score; only a strictly higher one replaces the best, so the first
    // sheet wins ties and a sheet sharing nothing is never chosen.
    std::uint32_t best_count = 0;
    std::size_t best = docs_.size();
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] > best_count) {
        best_count = counts_[i];
        best = i;
      }
    }
    if (best == docs_.size()) return std::nullopt;
    const float score = static_cast<float>(best_count) / static_cast<float>(words.size());
    if (!(score >= kMinWordShare)) return std::nullopt;
    return docs_[best].code;
  }

 private:
  const std::vector<FicheMatchDoc>& docs_;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> postings_;
  std::vector<std::uint32_t> counts_;
};

// The words of an event title once its numbering ("01-", "2024-") is taken off.
std::vector<std::string> title_words(std::string_view title) {
  std::size_t i = 0;
  while (i < title.size() && ascii::is_digit(title[i])) ++i;
  while (i < title.size() && title[i] == '-') ++i;
  const std::string_view rest = unicode::trim(title.substr(i));
  if (rest.empty()) return {};
  return build_tokens_raw(rest);
}

// The code of the first catalogue entry under `acronym` whose title ends with
// the semester marker of the event ("ELEC S5" -> an "ELEC…" unit "… S5").
std::optional<std::string> acronym_semester_code(std::string_view title, const std::vector<UeListEntry>& catalogue) {
  const auto acronym = TITLE_ACRONYM_RE->captures(title);
  if (!acronym) return std::nullopt;
  const auto semester = SEMESTER_MARKER_RE->captures(title);
  if (!semester) return std::nullopt;
  const std::string marker = "S" + std::string(semester->str(1));
  const std::string_view prefix = acronym->str(1);
  for (const auto& entry : catalogue) {
    if (entry.code.starts_with(prefix) && unicode::trim_end(entry.title).ends_with(marker)) return entry.code;
  }
  return std::nullopt;
}

}  // namespace

bool is_ue_code(std::string_view text) {
  const auto m = UE_CODE_RE->find(text);
  return m && m->start == 0 && m->end == text.size();
}

bool is_code_shaped(std::string_view text) {
  if (text.size() < kMinCodeShapedBytes || text.size() > kMaxCodeShapedBytes) return false;
  if (!ascii::is_upper(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return ascii::is_upper(c) || ascii::is_digit(c); });
}

CodeSet ue_code_set(const std::vector<UeListEntry>& catalogue) {
  CodeSet codes;
  for (const auto& entry : catalogue) {
    if (is_ue_code(entry.code) || is_code_shaped(entry.code)) codes.insert(entry.code);
  }
  return codes;
}

std::optional<std::string> resolve_catalog_code(std::string_view text, const CodeSet& codes) {
  if (codes.empty()) return std::nullopt;
  for (const auto& c : UE_CANDIDATE_RE->captures_all(text)) {
    std::string candidate(c.str(1));
    candidate += c.str(2);
    if (codes.contains(candidate)) return candidate;
    // A digit outside ASCII has no "…0" sibling worth trying.
    if (!ascii::is_digit(candidate.back())) continue;
    candidate.back() = '0';
    if (codes.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> build_tokens_raw(std::string_view text) {
  std::string cleaned(text);
  for (char& c : cleaned) {
    // Every byte of a non-ASCII character is a separator: the word breaks
    // there just the same as at a single space.
    c = ascii::is_alnum(c) ? ascii::lower(c) : ' ';
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < cleaned.size()) {
    while (i < cleaned.size() && cleaned[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < cleaned.size() && cleaned[i] != ' ') ++i;
    const std::string_view word = std::string_view(cleaned).substr(start, i - start);
    if (word.size() < kMinTokenBytes) continue;
    if (std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end()) continue;
    if (std::find(words.begin(), words.end(), word) != words.end()) continue;
    words.emplace_back(word);
  }
  return words;
}

std::optional<std::string> match_event_to_ue(std::string_view title, const std::vector<FicheMatchDoc>& docs) {
  const auto words = title_words(title);
  if (words.empty() || docs.empty()) return std::nullopt;
  return SheetIndex(docs).best_code(words);
}

CodeSet extract_codes_from_events_with_fiches(const std::vector<models::AgendaEvent>& events,
                                              const std::vector<UeListEntry>& catalogue,
                                              const std::vector<FicheMatchDoc>& docs) {
  const CodeSet codes = ue_code_set(catalogue);
  CodeSet found;
  // Built at the first title that needs word scoring, and kept for the call.
  std::optional<SheetIndex> index;
  std::unordered_map<std::string_view, std::optional<std::string>> scored_titles;

  for (const auto& ev : events) {
    const std::string text = ev.title + " " + ev.subtitle + " " + ev.event_type;
    if (auto code = resolve_catalog_code(text, codes)) {
      found.insert(std::move(*code));
      continue;
    }
    if (auto code = acronym_semester_code(ev.title, catalogue)) {
      found.insert(std::move(*code));
      continue;
    }
    if (docs.empty()) continue;
    auto [memo, fresh] = scored_titles.try_emplace(ev.title);
    if (fresh) {
      const auto words = title_words(ev.title);
      if (!words.empty()) {
        if (!index) index.emplace(docs);
        memo->second = index->best_code(words);
      }
    }
    if (memo->second) found.insert(*memo->second);
  }
  return found;
}

}  // namespace velk_core::fpc
