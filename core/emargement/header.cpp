/*
 * Reads a sheet header from the tab-separated text of a sheet, and the parts of a sheet's file
 * name. rows cuts the text into trimmed cells, value looks up a label and its value in them, and
 * read_ue collects the unit table; parse_header joins these and gives nothing if a required field
 * is missing or unclear. continuation is the common test for a lone line that may belong to a
 * value, used both to join a split value and to refuse an ambiguous one. The rows are views, so
 * the text must outlive them.
 */
#include "core/emargement/header.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::header {
namespace {

constexpr std::string_view kNotice = "IMPORTANT";
constexpr std::string_view kTableEnd = "Possibilité de rassembler";
// A value printed over several lines is a name or a short wording, never a
// paragraph: longer cells belong to the sheet's own notices.
constexpr std::size_t kMaxContinuationChars = 40;

// Compared as prefixes and with their case, so a cell that merely begins with a label is not taken
// as part of a value.
constexpr std::array<std::string_view, 7> kLabels = {"NOM", "PRENOM", "FORMATION", "TAF",
                                                     "CAMPUS", "UE", "CODE UE"};
// Words of the sheet's printed notices; a line holding one of them is no
// part of a student's value, however short.
constexpr std::array<std::string_view, 16> kSheetWords = {
    "annee",      "seance",     "contrat",     "feuille",     "creneaux",      "apprenant",
    "apprenants", "signature",  "signatures",  "important",   "emargement",    "academique",
    "intervenant", "possibilite", "apprentissage", "professionnalisation"};

bool is_notice(std::string_view cell) { return cell.starts_with(kNotice); }

bool continuation_char(char32_t c) {
  return c == U' ' || c == U'-' || c == U'\'' || c == U'\u2019' || unicode::is_alphabetic(c);
}

bool holds_sheet_word(std::string_view cell) {
  const std::string folded = text::fold(cell);
  std::size_t i = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  // Whole words are compared, in folded form: "contrat" counts, "contrats" does not. A word that
  // ends the cell has no character after it to trigger the test, hence the last check after the
  // loop.
  auto is_sheet_word = [&](std::string_view w) {
    return std::find(kSheetWords.begin(), kSheetWords.end(), w) != kSheetWords.end();
  };
  while (i < folded.size()) {
    const std::size_t at = i;
    const char32_t c = unicode::next(folded, i);
    const bool letter = unicode::is_alphabetic(c);
    if (letter && !in_word) word_start = at;
    if (!letter && in_word && is_sheet_word(std::string_view(folded).substr(word_start, at - word_start)))
      return true;
    in_word = letter;
  }
  return in_word && is_sheet_word(std::string_view(folded).substr(word_start));
}

bool code_shaped(std::string_view cell) {
  // "LV1" passes, "A2" is too short, and a lower-case letter, blank or hyphen makes the cell a
  // label.
  if (cell.size() < 3 || !ascii::is_upper(cell[0])) return false;
  return std::all_of(cell.begin(), cell.end(), [](char c) { return ascii::is_upper(c) || ascii::is_digit(c); });
}

bool valid_formation(std::string_view f) {
  auto digit_after = [&](std::string_view prefix) {
    return f.size() == prefix.size() + 1 && f.starts_with(prefix) && ascii::is_digit(f.back());
  };
  return digit_after("FIP A") || digit_after("FISE A");
}

std::string_view trim_underscores(std::string_view s) {
  const auto first = s.find_first_not_of('_');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of('_') - first + 1);
}

}  // namespace

std::vector<Row> rows(std::string_view text) {
  std::vector<Row> out;
  std::size_t pos = 0;
  // A row always gets at least one cell, even for an empty line, and the other functions rely on
  // this when they call front(). A newline at the very end adds no extra row.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    Row row;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      row.push_back(unicode::trim(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start)));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::string_view> continuation(const std::vector<Row>& rows, std::size_t index) {
  if (index >= rows.size()) return std::nullopt;
  std::optional<std::string_view> cell;
  for (std::string_view c : rows[index]) {
    if (c.empty()) continue;
    // A second filled cell means a table line or a label with its value, not a lone piece of text.
    if (cell) return std::nullopt;
    cell = c;
  }
  if (!cell || unicode::scalar_count(*cell) > kMaxContinuationChars) return std::nullopt;
  // Digits are refused as well, so a line such as "FISE A2" is not taken as a piece of a name.
  for (std::size_t i = 0; i < cell->size();)
    if (!continuation_char(unicode::next(*cell, i))) return std::nullopt;
  for (std::string_view label : kLabels)
    if (cell->starts_with(label)) return std::nullopt;
  if (holds_sheet_word(*cell)) return std::nullopt;
  return cell;
}

std::optional<std::string> value(const std::vector<Row>& rows, std::string_view key) {
  if (rows.empty()) return std::nullopt;
  auto first_row = [&](auto&& pred) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (pred(rows[i].front())) return i;
    return std::nullopt;
  };
  auto starts_with_key = [&](std::string_view c) { return c.starts_with(key); };

  std::optional<std::string_view> found;
  // An exact label wins over an earlier cell that only begins with the key. The prefix search
  // serves sheets where label and value share one cell.
  std::optional<std::size_t> label = first_row([&](std::string_view c) { return c == key; });
  if (label) {
    const Row& r = rows[*label];
    for (std::size_t j = 1; j < r.size() && !found; ++j)
      if (!r[j].empty() && !is_notice(r[j])) found = r[j];
  } else {
    label = first_row(starts_with_key);
  }
  if (!label) return std::nullopt;
  const std::size_t i = *label;
  // Single-cell lines on both sides at distance d mean the value may run
  // over more lines than the rule reads: choose nothing rather than a part.
  auto flanked = [&](std::size_t d) {
    // The test on `i` comes first because `i - d` is unsigned and would wrap around; continuation
    // itself handles an index past the end.
    return i >= d && continuation(rows, i - d) && continuation(rows, i + d);
  };

  if (!found) {
    // Handles a value printed in the label's own cell: "NOM Durand" leaves "Durand". The search
    // cannot fail, as an exact label also starts with the key.
    const std::size_t at = *first_row(starts_with_key);  // the label row qualifies at least
    const std::string_view rest = unicode::trim(rows[at].front().substr(key.size()));
    if (!rest.empty()) found = rest;
  }
  if (found) {
    if (flanked(1)) return std::nullopt;
    return std::string(*found);
  }

  // The label may be centred beside a value of two lines: "Jean" above "PRENOM" and "Pierre" below
  // give "Jean Pierre". Both halves are required, and a further pair at distance 2 refuses the
  // value.
  if (i == 0) return std::nullopt;
  const auto above = continuation(rows, i - 1);
  const auto below = continuation(rows, i + 1);
  if (!above || !below || flanked(2)) return std::nullopt;
  std::string joined(*above);
  joined += ' ';
  joined += *below;
  return joined;
}

std::optional<SheetUe> to_ue(const Row& row) {
  std::vector<std::string_view> cells;
  for (std::string_view c : row)
    if (!c.empty()) cells.push_back(c);
  if (cells.empty()) return std::nullopt;
  // The first filled cell is the label; the second is kept only if it looks like a code, and later
  // cells are ignored. A lone cell goes to one side by its shape: "MATH1" is a code without a
  // label, "Algèbre" a label without a code.
  if (cells.size() >= 2) return new_ue(cells[0], code_shaped(cells[1]) ? cells[1] : std::string_view{});
  if (code_shaped(cells[0])) return new_ue({}, cells[0]);
  return new_ue(cells[0], {});
}

std::vector<SheetUe> read_ue(const std::vector<Row>& rows) {
  std::size_t head = 0;
  while (head < rows.size() && !(rows[head].size() >= 2 && rows[head][0] == "UE" && rows[head][1] == "CODE UE"))
    ++head;
  std::size_t end = head + 1;
  while (end < rows.size() && !rows[end].front().starts_with(kTableEnd)) ++end;
  std::vector<SheetUe> out;
  // Covers both a missing heading, where `head` stops at rows.size(), and a missing end line. A
  // table without a known end gives no units, so that text below it is not read as units.
  if (end >= rows.size()) return out;
  for (std::size_t i = head + 1; i < end; ++i)
    if (auto ue = to_ue(rows[i])) out.push_back(std::move(*ue));
  return out;
}

std::optional<SheetHeader> parse_header(std::string_view text, const CampusTable& campuses) {
  const std::vector<Row> rs = rows(text);
  auto formation = value(rs, "FORMATION");
  auto campus = value(rs, "CAMPUS");
  // Formation and campus have closed sets of forms, so they tell early whether the text is a sheet
  // at all. The campus must equal a table entry exactly, without folding.
  if (!formation || !campus || !valid_formation(*formation)) return std::nullopt;
  if (std::find(campuses.sheet_names.begin(), campuses.sheet_names.end(), *campus) == campuses.sheet_names.end())
    return std::nullopt;
  auto last_name = value(rs, "NOM");
  auto first_name = value(rs, "PRENOM");
  auto taf = value(rs, "TAF");
  if (!last_name || !first_name || !taf) return std::nullopt;

  SheetHeader h{std::move(*last_name), std::move(*first_name), std::move(*formation), std::move(*taf),
                std::move(*campus), {}, read_ue(rs)};
  // The first notice cell in reading order becomes the contract; without one it stays empty and
  // the header is still given.
  for (const Row& r : rs) {
    auto notice = std::find_if(r.begin(), r.end(), is_notice);
    if (notice != r.end()) {
      h.contract = std::string(*notice);
      break;
    }
  }
  return h;
}

std::optional<SheetFile> parse_sheet_filename(std::string_view name) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    // Only a short alphanumeric ending is cut, so ".pdf" goes, while a dot inside the title stays
    // because the text after it still holds underscores.
    if (!ext.empty() && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), ascii::is_alnum))
      name = name.substr(0, dot);
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t us = name.find('_', start);
    parts.push_back(name.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  // Finds the first "feuille", "emargement" pair. "Algebre_Lineaire_feuille_emargement_S1.pdf" has
  // it at part 2, so the title is the first 16 bytes, "Algebre_Lineaire", and the suffix is "S1".
  std::size_t i = 0;
  while (i + 1 < parts.size() && !(fold(parts[i]) == "feuille" && fold(parts[i + 1]) == "emargement")) ++i;
  if (i + 1 >= parts.size()) return std::nullopt;

  // The marker's position bounds the title: the parts before it are joined
  // back as they were written.
  const std::size_t title_end = i == 0 ? 0 : static_cast<std::size_t>(parts[i - 1].end() - name.begin());
  // Doubled underscores before the marker make empty parts, which would leave an underscore at the
  // title's end.
  const std::string_view title = unicode::trim(trim_underscores(name.substr(0, title_end)));
  if (title.empty()) return std::nullopt;
  SheetFile file{std::string(title), {}, std::nullopt};
  // The suffix may be empty, while a blank extra part stays unset; parts after that one are
  // dropped.
  if (i + 2 < parts.size()) file.suffix = std::string(unicode::trim(parts[i + 2]));
  if (i + 3 < parts.size()) {
    const std::string_view extra = unicode::trim(parts[i + 3]);
    if (!extra.empty()) file.extra = std::string(extra);
  }
  return file;
}

std::string fold(std::string_view text) { return text::fold(text); }

SheetUe new_ue(std::string_view label, std::string_view code) { return SheetUe{std::string(label), std::string(code)}; }

}  // namespace velk_core::emargement::header
