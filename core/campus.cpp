/*
 * Turns the one-line campus setting into a table and answers lookups on it. One splitter cuts the
 * text into rows, a row into fields and the third field into room-code prefixes; the first fault
 * ends the work with a message, so a table comes back whole or not at all. Lookups take the first
 * row that holds an upper-cased prefix, which is unambiguous because parsing lets no two rows
 * share one.
 */
#include "core/campus.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::campus {

namespace {

// Parts are trimmed views into `text`, good only as long as its characters are. Empty parts are
// kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part, so the result is
// never empty.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(unicode::trim(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool key_char(char c) { return ascii::is_lower(c) || ascii::is_digit(c) || c == '-' || c == '_'; }
bool prefix_char(char c) { return ascii::is_upper(c) || ascii::is_digit(c); }
bool has_control(std::string_view s) {
  // The cast matters where char is signed: the bytes of "É" would be negative there, hence below
  // 0x20, and pass for controls.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::optional<double> coordinate(std::string_view text, double limit) {
  auto value = numbers::parse_decimal(text);
  if (!value || *value < -limit || *value > limit) return std::nullopt;
  return value;
}

Result<Campus, std::string> parse_row(std::string_view text) {
  const auto fields = split(text, '|');
  if (fields.size() != 6) return err("expected 6 fields separated by '|', found " + std::to_string(fields.size()));
  Campus c;
  c.key = std::string(fields[0]);
  if (c.key.empty() || !std::all_of(c.key.begin(), c.key.end(), key_char))
    return err(std::string("key must be lower-case letters, digits, '-' or '_'"));
  c.sheet_name = std::string(fields[1]);
  if (c.sheet_name.empty() || has_control(c.sheet_name) || unicode::to_upper(c.sheet_name) != c.sheet_name)
    return err(std::string("sheet name must be a non-empty name in capitals"));
  for (std::string_view p : split(fields[2], ' ')) {
    // Doubled spaces leave empty parts, which are no fault; a field of nothing else is caught by
    // the check after the loop.
    if (p.empty()) continue;
    if (p.size() != 2 || !std::all_of(p.begin(), p.end(), prefix_char))
      return err("room-code prefix \"" + std::string(p) + "\" must be two upper-case letters or digits");
    c.prefixes.emplace_back(p);
  }
  if (c.prefixes.empty()) return err(std::string("at least one room-code prefix is needed"));
  c.label = std::string(fields[3]);
  if (c.label.empty() || has_control(c.label)) return err(std::string("label must not be empty"));
  const auto lat = coordinate(fields[4], 90);
  const auto lon = coordinate(fields[5], 180);
  if (!lat || !lon) return err(std::string("latitude and longitude must be decimal degrees within range"));
  c.lat = *lat;
  c.lon = *lon;
  return c;
}

}  // namespace

const Table& defaults() {
  // Built on the first call and kept for the rest of the run, so the reference stays good. The
  // default setting has to pass the parser's own rules: a change to the row count or the format
  // must be made there too.
  static const Table table = parse(kDefaultSetting).value();
  return table;
}

Result<Table, std::string> parse(std::string_view setting) {
  const auto items = split(setting, ',');
  std::vector<std::string_view> rows;
  // Empty rows are dropped before the count, so a trailing or doubled comma does no harm.
  for (auto item : items)
    if (!item.empty()) rows.push_back(item);
  if (rows.size() != kCampusCount)
    return err("expected " + std::to_string(kCampusCount) + " campuses separated by ',', found " +
               std::to_string(rows.size()));
  Table table;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto row = parse_row(rows[i]);
    if (!row) return err("campus " + std::to_string(i + 1) + ": " + row.error());
    for (const Campus& seen : table.rows) {
      if (seen.key == row.value().key) return err("campus " + std::to_string(i + 1) + ": key repeated");
      if (seen.sheet_name == row.value().sheet_name)
        return err("campus " + std::to_string(i + 1) + ": sheet name repeated");
      // A prefix held by two rows would lead to the earlier one each time, leaving the later
      // campus out of reach by that code.
      for (const auto& p : row.value().prefixes)
        if (std::find(seen.prefixes.begin(), seen.prefixes.end(), p) != seen.prefixes.end())
          return err("campus " + std::to_string(i + 1) + ": room-code prefix " + p + " repeated");
    }
    table.rows.push_back(std::move(row).value());
  }
  return table;
}

std::vector<std::string> sheet_names(const Table& table) {
  std::vector<std::string> names;
  for (const auto& row : table.rows) names.push_back(row.sheet_name);
  return names;
}

std::optional<std::string> key_of_room_code(const Table& table, std::string_view code) {
  const auto end = code.find_first_of("- ");
  // Without a separator `end` is npos and the whole code is taken: "ke-12" gives "KE" and is
  // looked up, while "KE12" stays four bytes long and finds nothing.
  const std::string prefix = unicode::to_upper(code.substr(0, end));
  if (prefix.size() != 2) return std::nullopt;
  for (const auto& row : table.rows) {
    if (std::find(row.prefixes.begin(), row.prefixes.end(), prefix) != row.prefixes.end()) return row.key;
  }
  return std::nullopt;
}

std::optional<std::string> campus_from_room_code(const Table& campuses, std::string_view code) {
  return key_of_room_code(campuses, code);
}

std::string campus_map_json(const Table& campuses) {
  json::Object rows = json::Object::array();
  for (const auto& c : campuses.rows) {
    json::Object row = json::Object::object();
    row["key"] = c.key;
    row["label"] = c.label;
    row["lat"] = c.lat;
    row["lon"] = c.lon;
    json::Object prefixes = json::Object::array();
    for (const auto& p : c.prefixes) prefixes.push_back(p);
    row["prefixes"] = std::move(prefixes);
    rows.push_back(std::move(row));
  }
  return json::dump(rows);
}

}  // namespace velk_core::campus
