/*
 * Supplies the non-template side of the gap search: the display order, the test for sheet codes
 * that title_gaps starts with, and overloads that run the templates with PairingRules.
 */
#include "core/emargement/gaps.hpp"

#include <algorithm>

namespace velk_core::emargement::pairing {

void sort_gaps(std::vector<TitleGap>& gaps) {
  std::stable_sort(gaps.begin(), gaps.end(), [](const TitleGap& a, const TitleGap& b) {
    // An unanswered title with 2 slots comes before an answered one with 9. The key settles equal
    // counts, so the order does not depend on the input.
    if (a.answered != b.answered) return !a.answered;
    if (a.slots != b.slots) return a.slots > b.slots;
    return a.key < b.key;
  });
}

bool has_sheet_code(const std::vector<SheetUe>& rows) {
  return std::any_of(rows.begin(), rows.end(), [](const SheetUe& r) { return !unicode::trim(r.code).empty(); });
}

std::map<std::string, Proposal> proposals(const std::vector<SharedAnswer>& shared, const std::vector<SheetUe>& rows) {
  // The explicit template argument selects the template; without it this overload would call
  // itself forever.
  return proposals<PairingRules>(shared, rows);
}

std::vector<TitleGap> uncoded_titles(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& rows,
                                     const std::optional<std::string>& integration_key) {
  return uncoded_titles<PairingRules>(events, rows, integration_key);
}

std::vector<TitleGap> title_gaps(const std::vector<AgendaEvent>& events, const std::vector<SheetUe>& rows,
                                 const std::vector<TitlePairing>& own, const std::vector<SharedAnswer>& shared,
                                 const std::optional<std::string>& integration_key) {
  return title_gaps<PairingRules>(events, rows, own, shared, integration_key);
}

}  // namespace velk_core::emargement::pairing
