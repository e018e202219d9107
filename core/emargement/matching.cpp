/*
 * Finds a student's sheet among course files by comparing names in one folded form.
 * rank_candidates scores the title that header::parse_sheet_filename cuts out of each file name;
 * pick_sheet takes the front of that ranking, pick_own_sheet only after own_candidates has sifted
 * it by first name. Both try the whole name first and single words when that fails. The pointers
 * returned lead into the caller's vector, which must stay alive and unchanged while they are in
 * use.
 */
#include "core/emargement/matching.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::matching {
namespace {

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// Characters that are not letters are skipped, so "RUVORAV-PETIT" passes; a word without any
// letter, such as "12", does not.
bool is_upper_case_word(std::string_view word) {
  bool any = false;
  for (std::size_t i = 0; i < word.size();) {
    const char32_t c = unicode::next(word, i);
    if (!unicode::is_alphabetic(c)) continue;
    if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) return false;
    any = true;
  }
  return any;
}

bool is_pdf_name(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return false;
  return ascii::iequals(filename.substr(dot + 1), "pdf");
}

}  // namespace

std::string fold(std::string_view text) {
  std::string lowered;
  // Decomposing first splits "é" into "e" and a mark that the loop can drop; a precomposed letter
  // would keep its accent.
  const std::string decomposed = unicode::nfd(text);
  for (std::size_t i = 0; i < decomposed.size();) {
    const char32_t c = unicode::next(decomposed, i);
    if (unicode::is_mark(c)) continue;
    if (c == U'-' || c == U'_') {
      lowered.push_back(' ');
    } else {
      unicode::append_lower(lowered, c);
    }
  }
  return join(unicode::split_whitespace(lowered));
}

std::string last_name_of(std::string_view display_name) {
  const auto words = unicode::split_whitespace(display_name);
  std::vector<std::string_view> upper;
  std::copy_if(words.begin(), words.end(), std::back_inserter(upper), is_upper_case_word);
  if (!upper.empty()) return join(upper);
  return words.empty() ? std::string() : std::string(words.front());
}

std::vector<const CourseFile*> rank_candidates(const std::vector<CourseFile>& files, std::string_view name) {
  std::vector<const CourseFile*> out;
  const std::string wanted = fold(name);
  // Without this return, a blank name would equal a title that folds to nothing.
  if (wanted.empty()) return out;
  // The blank makes the prefix end on a whole word: "martin" matches "martin claire" but not
  // "martinez".
  const std::string wanted_prefix = wanted + " ";
  // Lower is better: an exact match before a prefix one, a PDF before any
  // other file of the same match.
  std::vector<std::pair<std::uint8_t, const CourseFile*>> scored;
  for (const auto& file : files) {
    const auto title = header::parse_sheet_filename(file.filename);
    if (!title) continue;
    const std::string part = fold(title->title);
    std::uint8_t score;
    if (part == wanted) {
      score = 0;
    } else if (part.starts_with(wanted_prefix)) {
      // Leaves 1 free for an exact match that is not a PDF: 0 exact PDF, 1 exact other, 2 prefix
      // PDF, 3 prefix other.
      score = 2;
    } else {
      continue;
    }
    if (!is_pdf_name(file.filename)) ++score;
    scored.emplace_back(score, &file);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.reserve(scored.size());
  for (const auto& [score, file] : scored) out.push_back(file);
  return out;
}

const CourseFile* pick_sheet(const std::vector<CourseFile>& files, std::string_view name) {
  if (auto whole = rank_candidates(files, name); !whole.empty()) return whole.front();
  const auto words = unicode::split_whitespace(name);
  if (words.size() < 2) return nullptr;
  const CourseFile* choice = nullptr;
  // For "Paul MARTIN" and the title "MARTIN_Paul", the whole name fails on word order, "Paul"
  // matches nothing and "MARTIN" matches as a prefix.
  for (const auto word : words) {
    auto ranked = rank_candidates(files, word);
    if (ranked.empty()) continue;
    // Two words that each match some file could be two different students.
    if (choice) return nullptr;
    choice = ranked.front();
  }
  return choice;
}

std::string first_name_of(std::string_view full_name, std::string_view last_name) {
  const std::string full = fold(full_name);
  const std::string last = fold(last_name);
  std::vector<std::string_view> rest = unicode::split_whitespace(full);
  for (const auto word : unicode::split_whitespace(last)) {
    // Each word of the last name takes away one occurrence, so "Martin MARTIN" with "MARTIN" still
    // leaves "martin".
    if (const auto at = std::find(rest.begin(), rest.end(), word); at != rest.end()) rest.erase(at);
  }
  return join(rest);
}

namespace {

// The candidates for `name` that may be the student's, best first: those
// whose name part continues with the first name, else those named by the
// searched words alone. Both groups hold one name each.
std::vector<const CourseFile*> own_candidates(const std::vector<CourseFile>& files, std::string_view name,
                                              const std::string& first) {
  const std::string wanted = fold(name);
  std::vector<const CourseFile*> confirmed, bare;
  for (const CourseFile* file : rank_candidates(files, name)) {
    const std::string part = fold(header::parse_sheet_filename(file->filename)->title);
    // A part that differs from wanted starts with it and a blank, so the substr below begins at
    // the next word: "martin" against "martin claire" cuts at 7 and leaves "claire".
    if (part == wanted) {
      bare.push_back(file);
    } else if (!first.empty() && std::string_view(part).substr(wanted.size() + 1) == first) {
      confirmed.push_back(file);
    }
  }
  // A confirmed file wins even over a bare one with a better score.
  return confirmed.empty() ? bare : confirmed;
}

}  // namespace

const CourseFile* pick_own_sheet(const std::vector<CourseFile>& files, std::string_view name,
                                 std::string_view first_name) {
  const std::string first = fold(first_name);
  if (auto whole = own_candidates(files, name, first); !whole.empty()) return whole.front();
  const auto words = unicode::split_whitespace(name);
  if (words.size() < 2) return nullptr;
  const auto first_words = unicode::split_whitespace(first);
  const CourseFile* choice = nullptr;
  for (const auto word : words) {
    // A file named after the student's first name is someone else's.
    const std::string folded = fold(word);
    const auto parts = unicode::split_whitespace(folded);
    // All parts must belong to the first name: for "Jean-Claude" the word "Jean" is skipped, while
    // "Jean-Martin" is still tried. A word that folds to nothing is skipped too.
    const bool of_first_name = std::all_of(parts.begin(), parts.end(), [&](std::string_view w) {
      return std::find(first_words.begin(), first_words.end(), w) != first_words.end();
    });
    if (of_first_name) continue;
    auto ranked = own_candidates(files, word, first);
    if (ranked.empty()) continue;
    if (choice) return nullptr;
    choice = ranked.front();
  }
  return choice;
}

std::optional<std::string> campus_from_folder(std::string_view folder, const header::CampusTable& campuses) {
  const std::string folded = fold(folder);
  const auto words = unicode::split_whitespace(folded);
  for (const auto& campus : campuses.sheet_names) {
    const std::string wanted = fold(campus);
    if (wanted.empty()) continue;
    // Whole words are compared, so "Nord" is found in "Groupe_NORD-2" but not in "Nordique".
    if (std::find(words.begin(), words.end(), wanted) != words.end()) return campus;
  }
  return std::nullopt;
}

}  // namespace velk_core::emargement::matching
