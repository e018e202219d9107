// The header of a student's official attendance sheet and its unit rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/campus.hpp"
#include "core/json.hpp"

namespace velk_core::emargement::header {

// One teaching-unit row of a sheet; a row read from a sheet has at least one
// of the two fields non-empty.
struct SheetUe {
  std::string label;
  std::string code;

  static constexpr std::string_view json_name = "SheetUe";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("label", &SheetUe::label), field("code", &SheetUe::code)};
  }
  friend bool operator==(const SheetUe&, const SheetUe&) = default;
};

struct SheetHeader {
  std::string last_name;
  std::string first_name;
  std::string formation;
  std::string taf;
  std::string campus;
  std::string contract;
  std::vector<SheetUe> ue;

  static constexpr std::string_view json_name = "SheetHeader";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("last_name", &SheetHeader::last_name), field("first_name", &SheetHeader::first_name),
                      field("formation", &SheetHeader::formation), field("taf", &SheetHeader::taf),
                      field("campus", &SheetHeader::campus),       field("contract", &SheetHeader::contract),
                      field("ue", &SheetHeader::ue)};
  }
  friend bool operator==(const SheetHeader&, const SheetHeader&) = default;
};

// The campus names exactly as the sheets print them, in table order: the
// sheet-name column of the installation's campus table (the default table's
// when none is given).
struct CampusTable {
  std::vector<std::string> sheet_names = campus::sheet_names(campus::defaults());

  static CampusTable of(const campus::Table& table) { return CampusTable{campus::sheet_names(table)}; }
};

// A sheet file name cut around its "feuille" "emargement" marker.
struct SheetFile {
  std::string title;   // never empty
  std::string suffix;  // may be empty
  std::optional<std::string> extra;  // never empty when present

  static constexpr std::string_view json_name = "SheetFile";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("title", &SheetFile::title), field("suffix", &SheetFile::suffix),
                      field("extra", &SheetFile::extra)};
  }
  friend bool operator==(const SheetFile&, const SheetFile&) = default;
};

// Sheet text is rows of TAB-separated cells, one row per line. Cells are
// trimmed views into the text; empty cells keep their place.
using Row = std::vector<std::string_view>;
std::vector<Row> rows(std::string_view text);

// One header field ("NOM", "PRENOM", "FORMATION", "TAF", "CAMPUS"): beside
// its label, glued to it, or split over the lines above and below it.
std::optional<std::string> value(const std::vector<Row>& rows, std::string_view key);

// The single cell of rows[index] when that row may hold part of a value
// printed over several lines (a short run of letters that is neither a label
// nor one of the sheet's own words).
std::optional<std::string_view> continuation(const std::vector<Row>& rows, std::size_t index);

// The unit table between its "UE" / "CODE UE" heading and the closing
// "Possibilité de rassembler" row; empty when either is missing.
std::vector<SheetUe> read_ue(const std::vector<Row>& rows);
// One row of that table; none for a row without any non-empty cell.
std::optional<SheetUe> to_ue(const Row& row);

// The header of a sheet text, or none when a required field is missing, the
// programme is malformed or the campus is not one of the table's.
std::optional<SheetHeader> parse_header(std::string_view text, const CampusTable& campuses = {});

// The sheet title of a file name or path, or none without the marker.
std::optional<SheetFile> parse_sheet_filename(std::string_view name);

// Comparison form of names and labels: trimmed, accents dropped, lower case.
std::string fold(std::string_view text);

SheetUe new_ue(std::string_view label, std::string_view code);

}  // namespace velk_core::emargement::header
