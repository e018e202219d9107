// The attendance workbook template carried in the program: a one-sheet
// XLSX whose labels, layout, styles and page set-up are fixed, and whose
// value cells are empty styled cells for the filler to write into.
#pragma once

#include <string>

namespace velk::emargement::workbook_template {

// The template's ZIP archive (17 entries, deflated but for the two PNG
// pictures, every entry dated 1980-01-01 00:00:00). Packed once, on first
// use, from the parts compiled into the program; empty if packing failed.
const std::string& archive();

}  // namespace velk::emargement::workbook_template
