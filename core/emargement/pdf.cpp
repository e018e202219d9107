#include "core/emargement/pdf.hpp"

// Poppler's own document model and output devices (not its C++ wrapper,
// whose word boxes drop the space glyphs a page draws).
#include <GfxFont.h>
#include <GfxState.h>
#include <GlobalParams.h>
#include <Object.h>
#include <OutputDev.h>
#include <PDFDoc.h>
#include <Stream.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "core/numbers.hpp"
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

// Poppler reports its parse errors through this hook, by default on
// standard error; a reader of untrusted files stays silent.
void ignore_poppler_message(ErrorCategory, Goffset, const char*) {}

// Poppler's settings, set up once for the process with the silent hook.
void init_poppler() {
  static std::once_flag once;
  static std::unique_ptr<GlobalParamsIniter> params;
  std::call_once(once, [] { params = std::make_unique<GlobalParamsIniter>(&ignore_poppler_message); });
}

// The glyph's own advance in thousandths of the font size (1/1000 of text
// space), from the font's widths.
double glyph_width(const GfxState& state, CharCode code, int bytes) {
  const GfxFont* font = state.getFont().get();
  if (!font) return 0;
  if (font->isCIDFont()) {
    char encoded[4] = {};
    const int n = std::clamp(bytes, 1, 4);
    for (int i = 0; i < n; ++i) encoded[i] = static_cast<char>((code >> (8 * (n - 1 - i))) & 0xff);
    return static_cast<const GfxCIDFont*>(font)->getWidth(encoded, n);
  }
  return static_cast<const Gfx8BitFont*>(font)->getWidth(static_cast<unsigned char>(code & 0xff));
}

// Poppler's [a b c d e f] array as a matrix; it maps (x, y) to
// (a x + c y + e, b x + d y + f).
Matrix matrix_of(const double* v) { return {v[0], v[1], v[2], v[3], v[4], v[5]}; }

// The transformation `l`, then `r`.
Matrix product(const Matrix& l, const Matrix& r) {
  return {l.a * r.a + l.b * r.c, l.a * r.b + l.b * r.d, l.c * r.a + l.d * r.c,
          l.c * r.b + l.d * r.d, l.e * r.a + l.f * r.c + r.e, l.e * r.b + l.f * r.d + r.f};
}

// The output device that records every glyph the page draws, spaces
// included, at its own origin; everything else it is shown is ignored.
class GlyphDevice final : public OutputDev {
 public:
  explicit GlyphDevice(Glyphs& out) : out_(out) {}

  bool upsideDown() override { return false; }
  bool useDrawChar() override { return true; }
  bool interpretType3Chars() override { return false; }
  bool needNonText() override { return false; }

  void drawChar(GfxState* state, double x, double y, double, double, double, double, CharCode code, int bytes,
                const Unicode* u, int u_len) override {
    // The text-rendering matrix in the page's own user space: the text
    // matrix, then the content's transformation. The state's matrix also
    // holds the renderer's page set-up (the page's /Rotate and the shift to
    // its media-box origin), and the reading order is the page's, not the
    // screen's: the inverse of that set-up takes it back out. The glyph's
    // origin (x, y) is in the content's current space. The font size and
    // horizontal scaling are given apart.
    const Matrix user = product(matrix_of(state->getCTM()), matrix_of(getDefICTM()));
    Matrix trm = product(matrix_of(state->getTextMat()), user);
    trm.e = user.a * x + user.c * y + user.e;
    trm.f = user.b * x + user.d * y + user.f;
    std::string text;
    for (int i = 0; i < u_len; ++i) unicode::append_utf8(text, static_cast<char32_t>(u[i]));
    out_.output_character(trm, glyph_width(*state, code, bytes), state->getCharSpace(),
                          state->getFontSize() * state->getHorizScaling(), text);
  }

 private:
  Glyphs& out_;
};

// Page 1 as glyphs in drawing order.
std::optional<std::vector<Glyph>> page_glyphs(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  init_poppler();
  // The stream reads the caller's bytes in place; the document owns it.
  auto* stream = new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull));
  PDFDoc doc(stream);
  if (!doc.isOk() || doc.getNumPages() < 1) return std::nullopt;
  Glyphs device;
  GlyphDevice out(device);
  constexpr double kPointsPerInch = 72;
  doc.displayPage(&out, 1, kPointsPerInch, kPointsPerInch, 0, true, false, false);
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

namespace {

// The glyphs of one row, reordered left to right in place, as text.
std::string render_sorted(std::vector<const Glyph*>& row) {
  std::stable_sort(row.begin(), row.end(),
                   [](const Glyph* l, const Glyph* r) { return std::strong_order(l->x, r->x) < 0; });
  std::string out;
  const Glyph* prev = nullptr;
  for (const Glyph* g : row) {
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

}  // namespace

std::string render_row(const Row& row) {
  std::vector<const Glyph*> sorted;
  sorted.reserve(row.size());
  for (const Glyph& g : row) sorted.push_back(&g);
  return render_sorted(sorted);
}

std::optional<std::string> lay_out(const std::vector<Glyph>& glyphs) {
  // Rows hold the glyphs by address: a page's glyphs are not copied again.
  std::map<std::int64_t, std::vector<const Glyph*>> rows;
  for (const Glyph& g : glyphs) {
    const std::int64_t k = row_key(g.y);
    const auto near = rows.lower_bound(velk_core::numbers::saturating_add(k, -kRowWindowThousandths));
    if (near != rows.end() && near->first <= velk_core::numbers::saturating_add(k, kRowWindowThousandths))
      near->second.push_back(&g);
    else
      rows.emplace_hint(near, k, std::vector<const Glyph*>{&g});
  }
  std::string out;
  bool first = true;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    std::string line = render_sorted(it->second);
    if (unicode::trim(line).empty()) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> extract_sheet_text(std::string_view pdf_bytes) {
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
