/*
 * Holds the code lookups and comparisons that label filling relies on; unlabelled_codes and the
 * header's fill_missing_labels select the same rows, those with a code and an empty label, so a
 * label made only of blanks counts as present.
 */
#include "core/emargement/ue.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::ue {

std::vector<std::string> unlabelled_codes(const std::vector<SheetUe>& rows) {
  std::vector<std::string> out;
  for (const SheetUe& row : rows)
    if (row.label.empty() && !row.code.empty()) out.push_back(row.code);
  return out;
}

bool same_code(std::string_view catalogue_code, std::string_view sheet_code) {
  const std::string_view a = unicode::trim(catalogue_code);
  const std::string_view b = unicode::trim(sheet_code);
  return ascii::iequals(a, b);
}

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

}  // namespace velk_core::emargement::ue
