// The school's days and time zone: days written "%Y%m%d", and the
// date-times of the feeds, which the timetable and the portal show in the
// school's time zone whatever the zone of the machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velk_core::ical {

// An eight-digit "%Y%m%d" day, when it is a real calendar day.
std::optional<std::chrono::sys_days> read_day(std::string_view text);

// The day written "%Y%m%d".
std::string day_text(std::chrono::sys_days day);

// A UTC date-time ("YYYYMMDDTHHMMSSZ", or without seconds) rewritten as the
// local date-time "YYYYMMDDTHHMMSS" of the school's time zone; none for any
// other value, which is then read as written.
std::optional<std::string> utc_to_local(std::string_view value);

}  // namespace velk_core::ical
