// The attendance workbook template carried in the program: a one-sheet
// XLSX whose labels, layout, styles and page set-up are fixed, and whose
// value cells are empty styled cells for the filler to write into.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/emargement/cell_fit.hpp"

namespace velk::emargement::workbook_template {

// The template's ZIP archive (17 entries, deflated but for the two PNG
// pictures, every entry dated 1980-01-01 00:00:00). Packed once, on first
// use, from the parts compiled into the program; empty if packing failed.
const std::string& archive();

// Where a written cell's text goes, as the template lays it out: the width
// of the cell (of its merged range, for a merged one) in characters, and its
// font. The filler grows a row to what the text needs in it.
struct Room {
  double width = 0;
  velk_core::emargement::cell_fit::Font font;
};
// The room of a wrapped cell the filler writes: a header value (C3 to C7,
// E4 over rows 4 and 5), a unit row (B and G of rows 12 to 20) or a line cell
// (B to H from row 24); nothing for any other cell.
std::optional<Room> room_of(char column, std::size_t row);

}  // namespace velk::emargement::workbook_template
