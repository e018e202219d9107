#include "core/grades.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/ascii.hpp"
#include "core/html.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::grades {

namespace {

using models::GradeEntry;
using models::GradesReport;
using models::UeGrades;

// The report viewer's generated cell classes.
constexpr std::string_view kHeaderClass = "a136c";
constexpr std::string_view kSubjectClass = "a145c";
constexpr std::string_view kCoefficientClass = "a153c";
constexpr std::string_view kGradeClass = "a157c";
constexpr std::string_view kHeaderColspan = "4";

constexpr std::string_view kEvaluationWord = "Evaluation";
constexpr std::string_view kResitWord = "Rattrapage";
constexpr std::string_view kEvaluationPrefix = "Evaluation ";
constexpr std::string_view kResitPrefix = "Rattrapage ";
// Enough for a prefix and a unit code; a longer label is cut.
constexpr std::size_t kLabelWindowBytes = 41;

constexpr std::size_t kMaxSubjectBytes = 99;
constexpr std::size_t kMaxNameBytes = 59;
constexpr std::string_view kNameAnchor = "Etudiant";
constexpr std::string_view kNameMarkers[] = {"PROVISOIRE", "DEFINITIF", "RELEVE DE NOTES"};

// A report nests a few tables deep; a page nested deeper than this is not
// one, and parsing it would take time in proportion to depth times length.
constexpr std::size_t kMaxReportDepth = 512;

// A resit grade at or above this passes the unit.
constexpr double kResitPassGrade = 10.0;
constexpr std::string_view kNoLetter = "—";

struct EctsRow {
  std::string_view code;
  double ects;
};

constexpr EctsRow kKnownEcts[] = {
    {"APSA110", 1.0},  {"DDRS110", 1.0}, {"LCI110", 1.0},  {"APSA120", 1.0}, {"DDRS120", 1.0}, {"LCI120", 1.0},
    {"APSA210", 1.0},  {"LCI210", 1.0},  {"APSA220", 1.0}, {"LCI220", 1.0},  {"MGP110", 2.0},  {"MGP210", 2.0},
    {"INNOV220", 2.0}, {"ENT110", 3.0},  {"SIT140", 3.0},  {"ESH110", 4.0},  {"SIT130", 4.0},  {"SIT150", 4.0},
    {"ELP210", 4.0},   {"ESH210", 4.0},  {"SIT220", 4.0},  {"ENT130", 5.0},  {"ELP110", 6.0},  {"INF110", 6.0},
    {"MTS110", 6.0},   {"RES110", 6.0},  {"ENT120", 6.0},  {"MTS210", 6.0},  {"SIT210", 6.0},  {"INF210", 6.0},
    {"RES210", 6.0},   {"ENT210", 8.0},
};

// A letter band: the first band whose floor the average reaches applies.
struct Band {
  double floor;
  std::string_view letter;
  double points;
};

constexpr double kBottom = -std::numeric_limits<double>::infinity();

constexpr Band kSchoolScale[] = {
    {17.0, "A", 4.0}, {14.0, "B", 3.8}, {12.0, "C", 3.5}, {10.0, "D", 3.0}, {5.0, "Fx", 0.0}, {kBottom, "F", 0.0},
};
// A failed unit saved by its resit, on the school's scale only.
constexpr Band kResitPass = {kBottom, "E", 2.5};

constexpr Band kStandardScale[] = {
    {14.0, "A", 4.0},  {12.0, "B+", 3.33}, {11.0, "B", 3.0}, {10.5, "B-", 2.7}, {10.1, "C+", 2.33},
    {10.0, "C", 2.0},  {9.0, "C-", 1.7},   {8.0, "D", 1.0},  {kBottom, "F", 0.0},
};

template <std::size_t N>
const Band& band_of(const Band (&scale)[N], double average) {
  for (const Band& b : scale) {
    if (average >= b.floor) return b;
  }
  return scale[N - 1];
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> code_after(std::string_view label, std::string_view prefix) {
  if (label.size() < prefix.size() || !label.starts_with(prefix)) return std::nullopt;
  std::string_view rest = unicode::trim(label.substr(prefix.size()));
  std::size_t n = 0;
  while (n < rest.size() && ascii::is_alnum(rest[n])) ++n;
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

struct RawSection {
  std::string code;
  bool resit = false;
  std::vector<GradeEntry> evaluations;
};

// The page read in one walk: every text node joined in document order, and
// for each cell (td) its class, colspan and the span of that text it holds,
// for each row (tr) the cells beneath it, nested tables included. A row's
// cells are the run of cells met between its start and its end, so no row
// is searched again for its cells, and a cell's text is a view of the joined
// text: nested tables cost one pass however deep they go.
struct Cell {
  std::string_view cls;
  std::optional<std::string_view> colspan;
  std::size_t text_begin = 0;
  std::size_t text_end = 0;
};

struct RowSpan {
  std::size_t first_cell = 0;
  std::size_t end_cell = 0;
};

class ReportWalk {
 public:
  explicit ReportWalk(const html::Document& doc) {
    walk(doc.root());
    index_words();
    index_blanks();
  }

  const std::vector<Cell>& cells() const { return cells_; }
  const std::vector<RowSpan>& rows() const { return rows_; }

  // The cell's text, as `Node::text()` gives it, trimmed of white space.
  std::string_view trimmed_text(const Cell& cell) const {
    const std::size_t begin = std::min(next_solid_[cell.text_begin], cell.text_end);
    const std::size_t end = std::max(solid_end_[cell.text_end], begin);
    return std::string_view(text_).substr(begin, end - begin);
  }

  bool text_contains(const Cell& cell, std::string_view word) const {
    const auto& at = word == kEvaluationWord ? evaluation_at_ : resit_at_;
    const auto found = std::lower_bound(at.begin(), at.end(), cell.text_begin);
    return found != at.end() && *found + word.size() <= cell.text_end;
  }

  // The last cell of `row` whose class holds `cls`, if any.
  const Cell* last_with_class(const RowSpan& row, std::string_view cls) const {
    const auto& last = cls == kCoefficientClass ? last_coefficient_ : last_grade_;
    const std::size_t at = last[row.end_cell];
    if (at == kNone || at < row.first_cell) return nullptr;
    return &cells_[at];
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void walk(const html::Node& root) {
    struct Step {
      html::Node node;
      std::size_t cell = kNone;  // on the way out of a cell: its index
      std::size_t row = kNone;   // on the way out of a row: its index
      bool leaving = false;
    };
    std::vector<Step> stack{{root}};
    while (!stack.empty()) {
      Step step = stack.back();
      stack.pop_back();
      if (step.leaving) {
        if (step.cell != kNone) cells_[step.cell].text_end = text_.size();
        if (step.row != kNone) rows_[step.row].end_cell = cells_.size();
        continue;
      }
      const html::Node& node = step.node;
      if (node.is_text()) {
        text_ += node.own_text();
        continue;
      }
      Step leave{node, kNone, kNone, true};
      const std::string_view name = node.name();
      if (name == "td") {
        leave.cell = cells_.size();
        cells_.push_back({node.attr("class").value_or(std::string_view{}), node.attr("colspan"), text_.size(), 0});
      } else if (name == "tr") {
        leave.row = rows_.size();
        rows_.push_back({cells_.size(), 0});
      }
      if (leave.cell != kNone || leave.row != kNone) stack.push_back(leave);
      std::vector<html::Node> children = node.children();
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it});
    }
    last_coefficient_ = last_cells_with(kCoefficientClass);
    last_grade_ = last_cells_with(kGradeClass);
  }

  // For each count n of cells, the index of the last of the first n whose
  // class holds `cls`.
  std::vector<std::size_t> last_cells_with(std::string_view cls) const {
    std::vector<std::size_t> last(cells_.size() + 1, kNone);
    for (std::size_t i = 0; i < cells_.size(); ++i) last[i + 1] = contains(cells_[i].cls, cls) ? i : last[i];
    return last;
  }

  void index_words() {
    const std::string_view text = text_;
    for (auto [word, at] : {std::pair{kEvaluationWord, &evaluation_at_}, std::pair{kResitWord, &resit_at_}}) {
      for (std::size_t i = text.find(word); i != std::string_view::npos; i = text.find(word, i + 1)) at->push_back(i);
    }
  }

  // For each offset, where the white space that starts there ends, and the
  // end of the last character before it that is not white space; both
  // filled so that a span's trim is two look-ups, as `unicode::trim` would
  // give it.
  void index_blanks() {
    const std::string_view text = text_;
    std::vector<bool> blank_start(text.size() + 1, false);
    std::vector<std::size_t> char_end(text.size() + 1, 0);
    std::vector<bool> char_start(text.size() + 1, false);
    for (std::size_t i = 0; i < text.size();) {
      std::size_t j = i;
      blank_start[i] = unicode::is_white_space(unicode::next(text, j));
      char_start[i] = true;
      char_end[i] = j;
      i = j;
    }
    next_solid_.assign(text.size() + 1, text.size());
    for (std::size_t i = text.size(); i-- > 0;) {
      next_solid_[i] = char_start[i] && !blank_start[i] ? i : next_solid_[i + 1];
    }
    solid_end_.assign(text.size() + 1, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (char_start[i] && !blank_start[i]) solid_end_[char_end[i]] = char_end[i];
      solid_end_[i + 1] = std::max(solid_end_[i + 1], solid_end_[i]);
    }
  }

  std::string text_;
  std::vector<Cell> cells_;
  std::vector<RowSpan> rows_;
  std::vector<std::size_t> last_coefficient_;
  std::vector<std::size_t> last_grade_;
  std::vector<std::size_t> evaluation_at_;
  std::vector<std::size_t> resit_at_;
  std::vector<std::size_t> next_solid_;
  std::vector<std::size_t> solid_end_;
};

// A grade or a coefficient is a short number; a cell holding more text than
// this is read as no number without copying it.
constexpr std::size_t kMaxNumberBytes = 64;

std::optional<double> number_in(std::string_view text) {
  if (text.size() > kMaxNumberBytes) return std::nullopt;
  return parse_french_decimal(text);
}

bool is_header_row(const ReportWalk& walk, const Cell& first) {
  if (contains(first.cls, kHeaderClass)) return true;
  if (first.colspan != kHeaderColspan) return false;
  return walk.text_contains(first, kEvaluationWord) || walk.text_contains(first, kResitWord);
}

std::optional<GradeEntry> evaluation_of(const ReportWalk& walk, const RowSpan& row) {
  const std::string_view subject = walk.trimmed_text(walk.cells()[row.first_cell]);
  if (subject.empty() || subject.size() > kMaxSubjectBytes) return std::nullopt;
  GradeEntry entry{std::string(subject), 1.0, std::nullopt};
  if (const Cell* cell = walk.last_with_class(row, kCoefficientClass)) {
    entry.coefficient = number_in(walk.trimmed_text(*cell)).value_or(1.0);
  }
  if (const Cell* cell = walk.last_with_class(row, kGradeClass)) entry.grade = number_in(walk.trimmed_text(*cell));
  return entry;
}

std::vector<RawSection> read_sections(const html::Document& doc) {
  const ReportWalk walk(doc);
  std::vector<RawSection> sections;
  for (const RowSpan& row : walk.rows()) {
    if (row.first_cell == row.end_cell) continue;
    const Cell& first = walk.cells()[row.first_cell];
    if (is_header_row(walk, first)) {
      const std::string_view label = walk.trimmed_text(first);
      if (auto code = extract_ue_code(label)) {
        sections.push_back({std::move(*code), walk.text_contains(first, kResitWord), {}});
      }
      continue;
    }
    if (row.end_cell - row.first_cell < 4 || !contains(first.cls, kSubjectClass) || sections.empty()) continue;
    if (auto entry = evaluation_of(walk, row)) sections.back().evaluations.push_back(std::move(*entry));
  }
  return sections;
}

UeGrades grade_unit(std::string code, std::vector<GradeEntry> evaluations, bool resit_pass, const EctsMap& ects) {
  UeGrades ue;
  ue.ue_code = std::move(code);
  ue.is_rattrapage = resit_pass;
  ue.evaluations = std::move(evaluations);
  double weights = 0.0;
  double total = 0.0;
  for (const GradeEntry& e : ue.evaluations) {
    if (!e.grade) continue;
    weights += e.coefficient;
    total += *e.grade * e.coefficient;
  }
  const double average = total / weights;
  // Huge grades or coefficients can overflow the sums; a non-finite average
  // would be written as null and break the letters, so it counts as none.
  if (weights > 0.0 && std::isfinite(average)) {
    ue.weighted_average = average;
    const Band& school = (resit_pass && average < kResitPassGrade) ? kResitPass : band_of(kSchoolScale, average);
    const Band& standard = band_of(kStandardScale, average);
    ue.letter_grade = school.letter;
    ue.gpa_coeff = school.points;
    ue.std_letter_grade = standard.letter;
    ue.std_gpa_coeff = standard.points;
  } else {
    ue.letter_grade = kNoLetter;
    ue.std_letter_grade = kNoLetter;
  }
  auto it = ects.find(ue.ue_code);
  ue.ects = it != ects.end() ? it->second : kDefaultEcts;
  return ue;
}

// Every text node of the document joined with single spaces, then its
// white-space runs collapsed to single spaces.
std::string flat_text(const html::Document& doc) {
  std::string joined;
  std::vector<html::Node> stack{doc.root()};
  bool first = true;
  while (!stack.empty()) {
    html::Node node = stack.back();
    stack.pop_back();
    if (node.is_text()) {
      if (!first) joined.push_back(' ');
      first = false;
      joined += node.own_text();
      continue;
    }
    std::vector<html::Node> children = node.children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  std::string flat;
  for (std::string_view word : unicode::split_whitespace(joined)) {
    if (!flat.empty()) flat.push_back(' ');
    flat += word;
  }
  return flat;
}

// The name sits between a report marker and the word "Etudiant".
std::string student_name(std::string_view text) {
  const std::string_view head = text.substr(0, text.find(kNameAnchor));
  for (std::string_view marker : kNameMarkers) {
    const std::size_t at = head.rfind(marker);
    if (at == std::string_view::npos) continue;
    const std::string_view candidate = unicode::trim(head.substr(at + marker.size()));
    if (!candidate.empty() && candidate.size() <= kMaxNameBytes) return std::string(candidate);
  }
  return {};
}

void append_label_codes(std::string_view text, std::string_view prefix, std::vector<std::string>& codes) {
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + prefix.size())) {
    std::string_view window = text.substr(at);
    window = window.substr(0, unicode::floor_char_boundary(window, kLabelWindowBytes));
    auto code = extract_ue_code(window);
    if (code && std::find(codes.begin(), codes.end(), *code) == codes.end()) codes.push_back(std::move(*code));
  }
}

}  // namespace

std::optional<double> parse_french_decimal(std::string_view text) {
  std::string dotted(unicode::trim(text));
  for (char& c : dotted) {
    if (c == ',') c = '.';
  }
  // The reader refuses "inf", "nan" and values too large for a double.
  return numbers::parse_decimal(dotted);
}

std::optional<std::string> extract_ue_code(std::string_view label) {
  const std::string_view trimmed = unicode::trim(label);
  if (auto code = code_after(trimmed, kEvaluationPrefix)) return code;
  return code_after(trimmed, kResitPrefix);
}

std::vector<std::string> extract_ue_codes(std::string_view page) {
  constexpr std::string_view kNbsp = "&nbsp;";
  std::string text;
  text.reserve(page.size());
  for (std::size_t i = 0; i < page.size();) {
    if (page.substr(i, kNbsp.size()) == kNbsp) {
      text.push_back(' ');
      i += kNbsp.size();
    } else {
      text.push_back(page[i++]);
    }
  }
  std::vector<std::string> codes;
  append_label_codes(text, kEvaluationPrefix, codes);
  append_label_codes(text, kResitPrefix, codes);
  return codes;
}

models::GradesReport parse_grades(std::string_view page, const EctsMap& ects) {
  if (html::nesting_depth(page) > kMaxReportDepth) return {};
  const html::Document doc = html::Document::parse(page);
  const std::vector<RawSection> sections = read_sections(doc);

  // Codes in report order: regular sections first, then resit-only units.
  std::vector<std::string> order;
  std::map<std::string, std::vector<GradeEntry>> regular;
  std::set<std::string> resit_passed;
  auto list_code = [&order](const std::string& code) {
    if (std::find(order.begin(), order.end(), code) == order.end()) order.push_back(code);
  };
  for (const RawSection& s : sections) {
    if (s.resit) continue;
    list_code(s.code);
    auto& merged = regular[s.code];
    merged.insert(merged.end(), s.evaluations.begin(), s.evaluations.end());
  }
  for (const RawSection& s : sections) {
    if (!s.resit) continue;
    list_code(s.code);
    for (const GradeEntry& e : s.evaluations) {
      if (e.grade && *e.grade >= kResitPassGrade) resit_passed.insert(s.code);
    }
  }

  GradesReport report;
  double graded_ects = 0.0;
  double points = 0.0;
  double std_points = 0.0;
  for (std::string& code : order) {
    auto merged = regular.find(code);
    std::vector<GradeEntry> evaluations =
        merged != regular.end() ? std::move(merged->second) : std::vector<GradeEntry>{};
    const bool passed = resit_passed.contains(code);
    UeGrades ue = grade_unit(std::move(code), std::move(evaluations), passed, ects);
    report.total_ects += ue.ects;
    if (ue.weighted_average) {
      graded_ects += ue.ects;
      points += ue.gpa_coeff * ue.ects;
      std_points += ue.std_gpa_coeff * ue.ects;
    }
    report.ues.push_back(std::move(ue));
  }
  if (graded_ects > 0.0) {
    report.gpa = points / graded_ects;
    report.std_gpa = std_points / graded_ects;
  }
  report.student_name = student_name(flat_text(doc));
  return report;
}

std::optional<double> known_ects(std::string_view code) {
  for (const EctsRow& row : kKnownEcts) {
    if (row.code == code) return row.ects;
  }
  return std::nullopt;
}

EctsMap known_ects_map() {
  EctsMap map;
  for (const EctsRow& row : kKnownEcts) map.emplace(row.code, row.ects);
  return map;
}

std::set<std::string> known_ue_codes() {
  std::set<std::string> codes;
  for (const EctsRow& row : kKnownEcts) codes.emplace(row.code);
  return codes;
}

std::vector<std::string_view> missing_ects(std::span<const std::string> codes, const EctsMap& ects) {
  std::vector<std::string_view> missing;
  for (const std::string& code : codes) {
    if (!ects.contains(code)) missing.push_back(code);
  }
  return missing;
}

}  // namespace velk_core::grades
