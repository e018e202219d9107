// Sheet text from the first page of an attendance-sheet PDF: one line per
// visual row, top of the page first, a TAB between table cells and a space
// between words. The server reads it back with the header reader, so this
// layout is a format between two processes and both sides must agree on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_core::emargement::pdf {

// One drawn character: its decoded text (several characters for a ligature),
// its origin in page units with y growing upwards, and its advance.
struct Glyph {
  std::string text;
  double x = 0;
  double y = 0;
  double width = 0;
  friend bool operator==(const Glyph&, const Glyph&) = default;
};

// Text-rendering matrix of one glyph, PDF order [a b c d e f].
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// The recording end of the text extraction: glyphs in drawing order.
struct Glyphs {
  std::vector<Glyph> glyphs;

  // `width` is the font's glyph width divided by 1000; the character spacing
  // is not part of a glyph's advance here.
  void output_character(const Matrix& trm, double width, double spacing, double font_size, std::string_view text);
};

// The glyphs of one visual row, in arrival order.
using Row = std::vector<Glyph>;

// Row key of a baseline: thousandths of a unit, truncated and saturated.
std::int64_t row_key(double y);

// A row's glyphs left to right, with a TAB over a cell-wide gap and a space
// over a word gap.
std::string render_row(const Row& row);

// Rows top-down joined by line feeds; none when no row holds visible text.
std::optional<std::string> lay_out(const std::vector<Glyph>& glyphs);

// The sheet text of page 1 of a PDF, or none for an unreadable document, a
// failed extraction or a page without visible text.
std::optional<std::string> extract_sheet_text(std::string_view pdf_bytes);

}  // namespace velk_core::emargement::pdf
