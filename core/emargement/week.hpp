// ISO weeks and the sheet's printed dates and times. Timetable days are
// eight-digit "%Y%m%d" texts and times "HH:MM".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk_core::emargement::week {

// One ISO week, Monday to Friday. Keys compare in time order byte by byte.
struct WeekSpan {
  std::string monday;  // printed date
  std::string friday;  // printed date
  std::string key;     // the Monday as "%Y%m%d"
  std::int32_t year = 0;   // ISO week-numbering year
  std::uint32_t week = 0;  // 1 to 53
  friend bool operator==(const WeekSpan&, const WeekSpan&) = default;
};

// Exactly eight ASCII digits forming a real calendar day.
bool is_sheet_date(std::string_view text);

// The week of a sheet date; none for any other text.
std::optional<WeekSpan> iso_week(std::string_view date);

// "dd/mm/yyyy" for a sheet date (the year unpadded); other texts come back as
// they are.
std::string format_date(std::string_view date);

inline constexpr std::int64_t kMinutesPerDay = 24 * 60;

// Minutes since midnight of "H:M" (blanks, a sign and a seconds part
// tolerated); none outside 00:00..23:59 or for anything unreadable.
std::optional<std::int64_t> parse_hm(std::string_view text);

// "HH:MM" of minutes since midnight, as a clock shows them: past 24:00 the
// time of the next day.
std::string format_hm(std::int64_t minutes);

}  // namespace velk_core::emargement::week
