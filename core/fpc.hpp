// The intranet's course catalogue: its records and the readers of its start
// and result pages. The pages are read by plain substring search; every slice
// is bounded and cut back to a UTF-8 character boundary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace velk_core::fpc {

// One teaching unit of the catalogue.
struct UeListEntry {
  std::string code;       // short code, `short_ue_code(full_code)`
  std::string full_code;  // as the catalogue shows it, never "EVE-…"
  std::string title;      // entities decoded
  // The argument of the page's AfficheElement call, exactly as written. It is
  // not checked nor escaped here: whoever puts it in an address must encode it.
  std::string element_id;

  friend bool operator==(const UeListEntry&, const UeListEntry&) = default;

  static constexpr std::string_view json_name = "UeListEntry";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("code", &UeListEntry::code), field("full_code", &UeListEntry::full_code),
                      field("title", &UeListEntry::title), field("element_id", &UeListEntry::element_id)};
  }
};

// A unit's sheet reduced to what timetable titles are matched against.
struct FicheMatchDoc {
  std::string code;
  std::string title;
  std::vector<std::string> tokens;  // compared byte for byte with title words

  friend bool operator==(const FicheMatchDoc&, const FicheMatchDoc&) = default;

  static constexpr std::string_view json_name = "FicheMatchDoc";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("code", &FicheMatchDoc::code), field("title", &FicheMatchDoc::title),
                      field("tokens", &FicheMatchDoc::tokens)};
  }
};

// A domain of a catalogue: its id and its link label (possibly empty).
using CatalogDomain = std::pair<std::uint32_t, std::string>;

// The short unit code of a long one: "UE-INF101-2024" gives "INF101",
// "FISE-A1-MATH-2023" gives "MATH". Empty when nothing is left.
std::string short_ue_code(std::string_view full_code);

// True for codes naming timetable events rather than units: "EVE-" after any
// leading white space, upper case only.
bool is_event_code(std::string_view full_code);

// The label of the link whose opening tag is somewhere at the start of
// `after_marker`, looked for through up to three wrapping tags; empty when the
// link closes without text.
std::string link_label_after(std::string_view after_marker);

// The units of one domain's result page, in page order (duplicates kept).
std::vector<UeListEntry> parse_search_results(std::string_view html);

// The domains of catalogue `catalogue_id` on its start page, each once, in
// page order.
std::vector<CatalogDomain> parse_catalog_domains(std::string_view html, std::uint32_t catalogue_id);

// Drops the "EVE-" entries and recomputes the codes of a stored list.
std::vector<UeListEntry> normalize_catalog_codes(std::vector<UeListEntry> entries);

}  // namespace velk_core::fpc
