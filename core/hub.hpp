// The school hub's JSON answers: the sign-in token and the student's unit
// results.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace velk_core::hub {

// One teaching-unit result of the hub.
struct HubUe {
  std::string code;       // `fpc::short_ue_code(full_code)`
  std::string full_code;  // row "code", trimmed, never "EVE-…"
  std::string name;
  double ects = 0;
  std::string semester_label;
  std::optional<std::uint8_t> semester;  // first digits of the label
  std::optional<std::uint32_t> chrono;   // the hub's chronological semester index
  std::string year;
  std::string status;

  friend bool operator==(const HubUe&, const HubUe&) = default;

  static constexpr std::string_view json_name = "HubUe";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("code", &HubUe::code),
                      field("full_code", &HubUe::full_code),
                      field("name", &HubUe::name),
                      field("ects", &HubUe::ects),
                      field("semester_label", &HubUe::semester_label),
                      field("semester", &HubUe::semester),
                      field("chrono", &HubUe::chrono),
                      field("year", &HubUe::year),
                      field("status", &HubUe::status)};
  }
};

// Why a results answer could not be read.
struct HubParseError {
  enum class Kind { NotJson, Rejected, Shape };
  Kind kind = Kind::NotJson;
  std::int64_t status_code = 0;  // the refusing "status_code", for Rejected only

  static HubParseError not_json() { return {Kind::NotJson, 0}; }
  static HubParseError rejected(std::int64_t status) { return {Kind::Rejected, status}; }
  static HubParseError shape() { return {Kind::Shape, 0}; }

  friend bool operator==(const HubParseError&, const HubParseError&) = default;
};

// "NotJson", "Rejected(401)", "Shape".
std::string debug_string(const HubParseError& e);
std::ostream& operator<<(std::ostream& os, const HubParseError& e);

// The bearer token of a sign-in answer; none for any defect.
std::optional<std::string> parse_login_token(std::string_view body);

// The unit rows of a results answer, in row order; rows that do not read are
// skipped.
Result<std::vector<HubUe>, HubParseError> parse_ue_results(std::string_view body);

// Credits by unit code, the largest winning; units without credits add no key.
std::map<std::string, double> ects_by_code(const std::vector<HubUe>& units);

// Whether `id` may be sent to the hub: 1 to 12 ASCII digits.
bool is_person_id(std::string_view id);

// --- row readers -------------------------------------------------------------

// `object[key]` as text: a number in its JSON form, a string trimmed (none
// when blank); none for any other type or a missing key.
std::optional<std::string> text(const json::Value& object, std::string_view key);
// An integer number, or a string holding a decimal integer.
std::optional<std::int64_t> as_i64(const json::Value& value);
// `text(object, key)` read as a finite decimal number, "," taken as ".".
std::optional<double> number(const json::Value& object, std::string_view key);
std::optional<HubUe> parse_row(const json::Value& row);
// The first run of ASCII digits in `label`, when it fits 0..255.
std::optional<std::uint8_t> semester_number(std::string_view label);

}  // namespace velk_core::hub
