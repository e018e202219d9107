/*
 * Reads JSON answers into a sign-in token or a list of unit results. Both parsers go through
 * parse_body() and refusing_status() before they look at the payload, so an answer with a refusing
 * status is not read further. Rows pass one by one through parse_row(), whose helpers accept
 * numbers written as JSON numbers or as strings. A row without a usable code is skipped, while
 * other missing fields become none or a default. ects_by_code() then reduces the units to one
 * credit figure per code.
 */
#include "core/hub.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/ascii.hpp"
#include "core/fpc.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::hub {
namespace {

constexpr std::size_t kMaxPersonIdDigits = 12;
constexpr std::int64_t kStatusOk = 200;

// The pointer leads into `object` and is valid only as long as it is; null stands for a missing
// key and for a value that is not an object.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<json::Value> parse_body(std::string_view body) {
  auto doc = json::parse(unicode::trim(body));
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// A "status_code" that reads as an integer other than 200; an absent or
// unreadable one lets the answer through.
std::optional<std::int64_t> refusing_status(const json::Value& doc) {
  const json::Value* status = member(doc, "status_code");
  if (!status) return std::nullopt;
  auto code = as_i64(*status);
  if (!code || *code == kStatusOk) return std::nullopt;
  return code;
}

bool has_white_space(std::string_view s) {
  // unicode::next() moves `i` past the character it reads, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) {
    if (unicode::is_white_space(unicode::next(s, i))) return true;
  }
  return false;
}

std::optional<std::uint32_t> chrono_index(std::optional<std::string> text) {
  if (!text || text->starts_with('-')) return std::nullopt;
  return numbers::parse_u32(*text);
}

}  // namespace

std::string debug_string(const HubParseError& e) {
  switch (e.kind) {
    case HubParseError::Kind::NotJson:
      return "NotJson";
    case HubParseError::Kind::Rejected:
      return "Rejected(" + std::to_string(e.status_code) + ")";
    case HubParseError::Kind::Shape:
      return "Shape";
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const HubParseError& e) { return os << debug_string(e); }

std::optional<std::string> text(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v) return std::nullopt;
  // A number goes through its JSON text, so callers read both forms the same way: 3 and "3" give
  // "3".
  if (v->is_number()) return json::dump(*v);
  if (!v->is_string()) return std::nullopt;
  const std::string_view s = unicode::trim(v->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::int64_t> as_i64(const json::Value& value) {
  if (value.is_string()) return numbers::parse_i64(unicode::trim(value.get_ref<const std::string&>()));
  auto number = json::from_value<std::int64_t>(value);
  if (!number) return std::nullopt;
  return *number;
}

std::optional<double> number(const json::Value& object, std::string_view key) {
  auto t = text(object, key);
  if (!t) return std::nullopt;
  // "3,5" becomes 3.5. The comma is a decimal mark, never a thousands mark: "1,234" reads as
  // 1.234.
  std::replace(t->begin(), t->end(), ',', '.');
  auto v = numbers::parse_decimal(*t);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<std::uint8_t> semester_number(std::string_view label) {
  const auto first = std::find_if(label.begin(), label.end(), ascii::is_digit);
  const auto last = std::find_if_not(first, label.end(), ascii::is_digit);
  if (first == last) return std::nullopt;
  // Leading zeros cannot make a long run overflow: "S007" is semester 7.
  auto significant = std::find_if(first, last - 1, [](char c) { return c != '0'; });
  // The search stops before the last digit, so "S000" still leaves "0" and gives 0. "S12-3" gives
  // 12 and "S300" none.
  const auto value = numbers::parse_u32(std::string_view(significant, last));
  if (!value || *value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<HubUe> parse_row(const json::Value& row) {
  auto full_code = text(row, "code");
  if (!full_code || fpc::is_event_code(*full_code)) return std::nullopt;
  HubUe ue;
  // Must run before `full_code` is moved from below.
  ue.code = fpc::short_ue_code(*full_code);
  if (ue.code.empty()) return std::nullopt;
  ue.full_code = std::move(*full_code);
  auto credits = number(row, "credit_presente");
  // The second field is read only when the first is missing or unreadable; a first field of 0
  // counts as read and stays 0.
  if (!credits) credits = number(row, "credit_calcule");
  ue.ects = credits.value_or(0);
  ue.semester_label = text(row, "semestre").value_or("");
  ue.semester = semester_number(ue.semester_label);
  ue.chrono = chrono_index(text(row, "chrono_semestre"));
  ue.year = text(row, "annee").value_or("");
  ue.status = text(row, "valide").value_or("");
  ue.name = text(row, "nom").value_or("");
  return ue;
}

Result<std::vector<HubUe>, HubParseError> parse_ue_results(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc) return err(HubParseError::not_json());
  // Checked before "data", so a refusal without data is reported as Rejected, not Shape.
  if (auto status = refusing_status(*doc)) return err(HubParseError::rejected(*status));
  const json::Value* data = member(*doc, "data");
  if (!data || !data->is_array()) return err(HubParseError::shape());
  std::vector<HubUe> units;
  for (const auto& row : *data) {
    if (auto ue = parse_row(row)) units.push_back(std::move(*ue));
  }
  return units;
}

std::optional<std::string> parse_login_token(std::string_view body) {
  auto doc = parse_body(body);
  if (!doc || refusing_status(*doc)) return std::nullopt;
  const json::Value* token = member(*doc, "token");
  if (!token || !token->is_string()) return std::nullopt;
  const std::string_view t = unicode::trim(token->get_ref<const std::string&>());
  // White space inside the token refuses it; only the ends are trimmed.
  if (t.empty() || has_white_space(t)) return std::nullopt;
  return std::string(t);
}

std::map<std::string, double> ects_by_code(const std::vector<HubUe>& units) {
  std::map<std::string, double> credits;
  for (const auto& ue : units) {
    // Written as a negation so that NaN is skipped along with zero and negative credits.
    if (!(ue.ects > 0)) continue;
    auto [it, inserted] = credits.try_emplace(ue.code, ue.ects);
    // Two rows of one code with 3 and 5 credits give 5, not 8.
    if (!inserted) it->second = std::max(it->second, ue.ects);
  }
  return credits;
}

bool is_person_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxPersonIdDigits && std::all_of(id.begin(), id.end(), ascii::is_digit);
}

}  // namespace velk_core::hub
