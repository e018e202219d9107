// Operations on the unit rows of a sheet: which rows lack a label, and
// filling those labels from the course catalogue.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/emargement/header.hpp"

namespace velk_core::emargement::ue {

using header::SheetUe;

// The codes of the rows that carry a code but no label, in row order.
std::vector<std::string> unlabelled_codes(const std::vector<SheetUe>& rows);

// Whether a catalogue code names the same unit as a sheet code: blanks
// around either and ASCII letter case do not count.
bool same_code(std::string_view catalogue_code, std::string_view sheet_code);

std::string trimmed(std::string_view text);

// A catalogue entry is any record with text members `code` and `title` (the
// course catalogue's unit entries). Each row that has a code but no label
// takes the title, trimmed, of the first entry of the same code; the first
// match wins even when its title is blank. Other rows are copied unchanged.
template <class Entry>
std::vector<SheetUe> fill_missing_labels(const std::vector<SheetUe>& rows, const std::vector<Entry>& catalogue) {
  std::vector<SheetUe> out = rows;
  for (SheetUe& row : out) {
    if (!row.label.empty() || row.code.empty()) continue;
    for (const Entry& entry : catalogue) {
      if (!same_code(entry.code, row.code)) continue;
      row.label = trimmed(entry.title);
      break;
    }
  }
  return out;
}

}  // namespace velk_core::emargement::ue
