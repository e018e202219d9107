#include "core/emargement/gaps.hpp"

#include <algorithm>

namespace velk_core::emargement::pairing {

void sort_gaps(std::vector<TitleGap>& gaps) {
  std::stable_sort(gaps.begin(), gaps.end(), [](const TitleGap& a, const TitleGap& b) {
    if (a.answered != b.answered) return !a.answered;
    if (a.slots != b.slots) return a.slots > b.slots;
    return a.key < b.key;
  });
}

bool has_sheet_code(const std::vector<SheetUe>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const SheetUe& r) { return !unicode::trim(r.code).empty(); });
}

}  // namespace velk_core::emargement::pairing
