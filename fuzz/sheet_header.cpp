// The attendance sheet's text as the extraction child hands it over, and the
// names of the sheet files. Any text gives rows of cells and a header (on
// one of the table's campuses, each unit row with a label or a code) or
// none, and a text of valid UTF-8 (the only kind the server takes from the
// child) a header that is stored as JSON and read back unchanged; any file
// name gives a title cut around the marker or none.
#include <algorithm>

#include "core/campus.hpp"
#include "core/emargement/header.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"

namespace header = velk_core::emargement::header;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velk::fuzz::text_of(data, size);
  for (const auto& row : header::rows(text)) {
    for (const auto cell : row) VELK_FUZZ_CHECK(cell.find_first_of("\t\n") == std::string_view::npos);
  }
  static const header::CampusTable campuses = header::CampusTable::of(velk_core::campus::defaults());
  if (const auto sheet = header::parse_header(text, campuses)) {
    const auto& names = campuses.sheet_names;
    VELK_FUZZ_CHECK(std::find(names.begin(), names.end(), sheet->campus) != names.end());
    for (const auto& ue : sheet->ue) VELK_FUZZ_CHECK(!ue.label.empty() || !ue.code.empty());
    if (velk_core::unicode::is_valid_utf8(text)) {
      const auto again = velk_core::json::from_string<header::SheetHeader>(velk_core::json::to_string(*sheet));
      VELK_FUZZ_CHECK(again.ok() && *again == *sheet);
    }
  }
  const std::string_view name = velk::fuzz::head_and_body(text).first;
  if (const auto file = header::parse_sheet_filename(name)) {
    VELK_FUZZ_CHECK(!file->title.empty());
    VELK_FUZZ_CHECK(!file->extra || !file->extra->empty());
  }
  return 0;
}
