// The student's Moodle courses as Moodle's web service lists them, and which
// of them a timetable event belongs to. Course names are matched as they are written: case does not count,
// accents do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace velk_core::moodle {

struct MoodleCourse {
  std::int64_t id = 0;
  std::string fullname;
  std::string shortname;
  std::string viewurl;  // the course's page on Moodle

  friend bool operator==(const MoodleCourse&, const MoodleCourse&) = default;

  static constexpr std::string_view json_name = "MoodleCourse";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("id", &MoodleCourse::id), field("fullname", &MoodleCourse::fullname),
                      field("shortname", &MoodleCourse::shortname), field("viewurl", &MoodleCourse::viewurl)};
  }
};

// The courses of an enrolled-courses answer, in its order: each element of
// the JSON array whose "id" is an integer that fits a signed 64-bit value and
// whose "fullname" and "shortname" are strings, its `viewurl` the course page
// under `moodle_base` ("/course/view.php?id=" + id). Other elements are
// skipped; a body that does not read or is not an array gives none.
std::vector<MoodleCourse> parse_courses(std::string_view body, std::string_view moodle_base);

// The `viewurl` of the course whose name and short name hold the largest share
// of the title's words (as substrings, "info" is found in "informatique"),
// when that share reaches 40 %; among equal shares the earlier course wins.
// Title words are runs of letters and digits of at least 3 bytes, so "TP" and
// "de" never count while "dé" does.
std::optional<std::string> match_course(std::string_view title, const std::vector<MoodleCourse>& courses);

}  // namespace velk_core::moodle
