// How many lines a wrapped cell's text takes on the attendance sheet, and
// how tall a row must be to show them, estimated without the fonts.
//
// The workbook names Calibri; the sheet engine draws with whatever stands in
// for it (Carlito, or a wider sans such as DejaVu Sans, while it measures
// column widths with yet another). Widths are therefore the widest of
// Carlito, DejaVu Sans and Liberation Sans, counted in the narrowest column
// unit seen: a row made from them is at worst a line too tall, never short.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk_core::emargement::cell_fit {

struct Font {
  double points = 11;
  bool bold = false;
};

// Lines that `text` takes in a cell `width` characters wide (a column width
// as workbooks count it, in digits of the default 11 pt font), wrapped at its
// blanks and, for a word wider than the cell, inside the word. 0 for a text
// without a visible character.
std::size_t wrapped_lines(std::string_view text, double width, Font font);

// The height, in points, of a row that shows `lines` lines in `font`.
double row_height(std::size_t lines, Font font);

}  // namespace velk_core::emargement::cell_fit
