// The header of a student's official attendance sheet and its unit rows.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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

}  // namespace velk_core::emargement::header
