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

// A local date-time of the school's time zone ("YYYYMMDDTHHMM" or
// "YYYYMMDDTHHMMSS") as the school's clock shows it: a time that the spring
// change skips (02:30 on the last Sunday of March) is the time shown once the
// clock has changed (03:30), which is how RFC 5545 reads it; every other value
// comes back as it was, in the same form.
std::string clock_shown(std::string_view local_value);

}  // namespace velk_core::ical
