#include "core/ical_school_time.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>

#include <unicode/ucal.h>

namespace velk_core::ical {
namespace {

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

unsigned digits_value(std::string_view text) {
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// The school's time zone: the timetable, the feed and the portal show its
// times whatever the zone of the machine that runs the server.
constexpr UChar kSchoolTimeZone[] = u"Europe/Paris";

// The school's offset from UTC at `instant`, from a calendar of its zone
// that each thread keeps (one calendar is not to be shared between
// threads). ICU's C interface only: the library is loaded at its first use,
// which its C++ classes' vtables would forbid.
std::optional<std::chrono::seconds> school_offset(std::chrono::sys_seconds instant) {
  struct Close {
    void operator()(UCalendar* c) const { ucal_close(c); }
  };
  thread_local const std::unique_ptr<UCalendar, Close> calendar = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCalendar* c = ucal_open(kSchoolTimeZone, -1, "", UCAL_GREGORIAN, &status);
    if (U_FAILURE(status)) {
      if (c) ucal_close(c);
      return std::unique_ptr<UCalendar, Close>();
    }
    return std::unique_ptr<UCalendar, Close>(c);
  }();
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(calendar.get(), static_cast<UDate>(instant.time_since_epoch().count()) * 1000.0, &status);
  const std::int32_t raw_ms = ucal_get(calendar.get(), UCAL_ZONE_OFFSET, &status);
  const std::int32_t dst_ms = ucal_get(calendar.get(), UCAL_DST_OFFSET, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::chrono::seconds{(raw_ms + dst_ms) / 1000};
}

// A wall time, held as if it were a UTC instant, written as a local
// date-time value.
std::string write_date_time(std::chrono::sys_seconds at, bool with_seconds) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{at - day};
  char buf[32];
  if (with_seconds) {
    std::snprintf(buf, sizeof buf, "%sT%02d%02d%02d", day_text(day).c_str(), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  } else {
    std::snprintf(buf, sizeof buf, "%sT%02d%02d", day_text(day).c_str(), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()));
  }
  return buf;
}

}  // namespace

std::optional<std::chrono::sys_days> read_day(std::string_view text) {
  if (text.size() != 8 || !all_digits(text)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(digits_value(text.substr(0, 4)))},
                                        std::chrono::month{digits_value(text.substr(4, 2))},
                                        std::chrono::day{digits_value(text.substr(6, 2))}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::optional<std::string> utc_to_local(std::string_view value) {
  if (value.size() != 16 && value.size() != 14) return std::nullopt;
  if (value[8] != 'T' || value.back() != 'Z') return std::nullopt;
  const std::string_view clock = value.substr(9, value.size() - 10);
  if (!all_digits(clock)) return std::nullopt;
  const auto day = read_day(value.substr(0, 8));
  if (!day) return std::nullopt;
  const unsigned h = digits_value(clock.substr(0, 2));
  const unsigned m = digits_value(clock.substr(2, 2));
  const unsigned s = clock.size() == 6 ? digits_value(clock.substr(4, 2)) : 0;
  if (h > 23 || m > 59 || s > 60) return std::nullopt;

  const std::chrono::sys_seconds instant =
      *day + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
  const auto offset = school_offset(instant);
  if (!offset) return std::nullopt;
  return write_date_time(instant + *offset, true);
}

std::string clock_shown(std::string_view local_value) {
  const std::string kept(local_value);
  if (local_value.size() != 15 && local_value.size() != 13) return kept;
  if (local_value[8] != 'T') return kept;
  const std::string_view clock = local_value.substr(9);
  if (!all_digits(clock)) return kept;
  const auto day = read_day(local_value.substr(0, 8));
  if (!day) return kept;
  const unsigned h = digits_value(clock.substr(0, 2));
  const unsigned m = digits_value(clock.substr(2, 2));
  const unsigned s = clock.size() == 6 ? digits_value(clock.substr(4, 2)) : 0;
  if (h > 23 || m > 59 || s > 59) return kept;

  // The wall time read as if it were UTC; it exists when one of the offsets
  // around it leads to an instant the clock shows as that time.
  const std::chrono::sys_seconds wall = *day + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
  const auto before = school_offset(wall - std::chrono::days{1});
  const auto after = school_offset(wall + std::chrono::days{1});
  if (!before || !after) return kept;
  for (const auto offset : {*before, *after}) {
    const std::chrono::sys_seconds instant = wall - offset;
    const auto there = school_offset(instant);
    if (there && instant + *there == wall) return kept;
  }
  // Skipped: the offset in force before the change places it, and the clock
  // of that instant is what is written.
  const std::chrono::sys_seconds instant = wall - *before;
  const auto there = school_offset(instant);
  if (!there) return kept;
  return write_date_time(instant + *there, clock.size() == 6);
}

}  // namespace velk_core::ical
