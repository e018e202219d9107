#include "core/emargement/pdf.hpp"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/unicode.hpp"

namespace velk_core::emargement::pdf {

namespace {

// Glyphs whose baselines are at most this far apart (thousandths of a unit)
// share a row.
constexpr std::int64_t kRowWindowThousandths = 4000;
// Gaps are measured in units of the previous glyph's advance, never less
// than kMinGapUnit: wider than kCellGapUnits is a new cell, wider than
// kWordGapUnits a new word.
constexpr double kMinGapUnit = 2.0;
constexpr double kCellGapUnits = 2.5;
constexpr double kWordGapUnits = 0.6;
// A flattened matrix would give zero-width glyphs and glue every cell.
constexpr double kMinHorizontalScale = 0.01;

// Poppler reports character boxes, not baselines: a box spans the font's
// ascent above the baseline and its descent below. This is the ascent's share
// of the box height for the standard sans-serif metrics (ascent 718, descent
// -207), which sheets use; other fonts land within a fraction of a unit.
constexpr double kAscentShare = 718.0 / 925.0;
// Poppler drops the space glyphs it meets and starts a new word. A word break
// wider than this share of the font size stands for a space that was drawn.
constexpr double kDroppedSpaceShare = 0.15;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Poppler reports its own parse errors through this hook, by default on
// standard error; a reader of untrusted files stays silent.
void ignore_poppler_message(const std::string&, void*) {}

void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&ignore_poppler_message, nullptr); });
}

struct Previous {
  double right = 0;
  double y = 0;
  double width = 0;
  double font_size = 0;
};

// Page 1 as glyphs. Poppler's boxes already carry the text and page matrices,
// so each glyph is reported with a unit matrix and its measured advance.
std::optional<std::vector<Glyph>> page_glyphs(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc || doc->is_locked() || doc->pages() < 1) return std::nullopt;
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  if (!page) return std::nullopt;

  const poppler::rectf frame = page->page_rect(poppler::crop_box);
  const double top = frame.y() + frame.height();
  Glyphs device;
  std::optional<Previous> previous;
  for (const poppler::text_box& box : page->text_list(poppler::page::text_list_include_font)) {
    const poppler::byte_array utf8 = box.text().to_utf8();
    const std::string word(utf8.begin(), utf8.end());
    const double size = box.get_font_size();
    std::size_t index = 0;
    for (std::size_t i = 0; i < word.size(); ++index) {
      const std::size_t start = i;
      unicode::next(word, i);
      const std::string_view text(word.data() + start, i - start);
      const poppler::rectf cell = box.char_bbox(index);
      if (cell.width() == 0 && cell.height() == 0 && !device.glyphs.empty()) {
        // More characters than boxes: the rest belongs to the glyph before.
        device.glyphs.back().text.append(text);
        continue;
      }
      const double x = frame.x() + cell.x();
      const double y = top - (cell.y() + cell.height() * kAscentShare);
      const double advance = cell.width();
      if (index == 0 && previous && std::fabs(y - previous->y) * 1000 <= kRowWindowThousandths) {
        const double gap = x - previous->right;
        const double unit = std::isnan(previous->width) ? kMinGapUnit : std::max(previous->width, kMinGapUnit);
        if (gap > 0 && gap >= kDroppedSpaceShare * std::min(previous->font_size, size) &&
            gap <= kWordGapUnits * unit)
          device.glyphs.push_back({" ", previous->right, previous->y, gap});
      }
      const bool sized = size > 0;
      device.output_character(Matrix{1, 0, 0, 1, x, y}, sized ? advance / size : advance, 0, sized ? size : 1, text);
      previous = Previous{x + advance, y, advance, size};
    }
  }
  return std::move(device.glyphs);
}

}  // namespace

void Glyphs::output_character(const Matrix& trm, double width, double /*spacing*/, double font_size,
                              std::string_view text) {
  const double scale = std::isnan(trm.a) ? kMinHorizontalScale : std::max(std::fabs(trm.a), kMinHorizontalScale);
  glyphs.push_back({std::string(text), trm.e, trm.f, width * font_size * scale});
}

std::int64_t row_key(double y) {
  const double v = y * 1000;
  if (std::isnan(v)) return 0;
  // 2^63 is exact as a double; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::string render_row(const Row& row) {
  std::vector<const Glyph*> sorted;
  sorted.reserve(row.size());
  for (const Glyph& g : row) sorted.push_back(&g);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Glyph* l, const Glyph* r) { return std::strong_order(l->x, r->x) < 0; });
  std::string out;
  const Glyph* prev = nullptr;
  for (const Glyph* g : sorted) {
    if (prev) {
      const double gap = g->x - (prev->x + prev->width);
      const double unit = std::isnan(prev->width) ? kMinGapUnit : std::max(prev->width, kMinGapUnit);
      if (gap > kCellGapUnits * unit)
        out += '\t';
      else if (gap > kWordGapUnits * unit)
        out += ' ';
    }
    out += g->text;
    prev = g;
  }
  return out;
}

std::optional<std::string> lay_out(const std::vector<Glyph>& glyphs) {
  std::map<std::int64_t, Row> rows;
  for (const Glyph& g : glyphs) {
    const std::int64_t k = row_key(g.y);
    const auto near = rows.lower_bound(saturating_add(k, -kRowWindowThousandths));
    if (near != rows.end() && near->first <= saturating_add(k, kRowWindowThousandths))
      near->second.push_back(g);
    else
      rows.emplace_hint(near, k, Row{g});
  }
  std::string out;
  bool first = true;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    std::string line = render_row(it->second);
    if (unicode::trim(line).empty()) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> extract_sheet_text(std::string_view pdf_bytes) {
  silence_poppler();
  std::optional<std::vector<Glyph>> glyphs;
  try {
    glyphs = page_glyphs(pdf_bytes);
  } catch (...) {
    // A fault inside the PDF library: whatever it gathered is not trusted.
    return std::nullopt;
  }
  if (!glyphs) return std::nullopt;
  return lay_out(*glyphs);
}

}  // namespace velk_core::emargement::pdf
