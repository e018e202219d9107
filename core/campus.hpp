// The school's campus table: one row per campus, each naming the campus in
// every form a reader needs (its key in pages and the store, its name as the
// attendance sheets print it, the prefixes of its room codes, its label and
// centre on the map). The installation supplies it as one setting; the
// defaults are placeholders that keep a bare set-up usable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace velk_core::campus {

inline constexpr std::size_t kCampusCount = 3;

struct Campus {
  std::string key;                    // lower-case ASCII, e.g. "nord"
  std::string sheet_name;             // in capitals, as sheets print it
  std::vector<std::string> prefixes;  // two upper-case ASCII characters each
  std::string label;                  // the map's name for it
  double lat = 0;
  double lon = 0;
  friend bool operator==(const Campus&, const Campus&) = default;
};

struct Table {
  std::vector<Campus> rows;  // kCampusCount rows, in the setting's order
  friend bool operator==(const Table&, const Table&) = default;
};

// The setting's form: rows separated by ",", each row's six fields by "|":
// key | sheet name | prefixes separated by spaces | label | latitude | longitude.
inline constexpr std::string_view kDefaultSetting =
    "nord|NORD|KE|Nord|50.0000|3.0000,"
    "centre|CENTRE|BV BR|Centre|47.0000|2.0000,"
    "sud|SUD|LM LA LN|Sud|44.0000|4.0000";

// The table of kDefaultSetting.
const Table& defaults();

// Exactly three well-formed rows with distinct keys, sheet names and
// prefixes; otherwise an English message naming the first fault.
Result<Table, std::string> parse(std::string_view setting);

// The sheet names, in table order.
std::vector<std::string> sheet_names(const Table& table);

// The key of the campus whose prefixes hold the room code's part before its
// first hyphen or space, upper-cased; none when no row has it.
std::optional<std::string> key_of_room_code(const Table& table, std::string_view code);
// The same rule under the name the timetable's campus vote calls it by.
std::optional<std::string> campus_from_room_code(const Table& campuses, std::string_view code);

// The map's column of the table, as the map page's script reads it:
// [{"key","label","lat","lon","prefixes"}, ...] in table order (the room
// codes' prefixes, so that a room link opens the room's own campus).
std::string campus_map_json(const Table& campuses);

}  // namespace velk_core::campus
