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
  const std::chrono::sys_seconds local = instant + *offset;
  const auto local_day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{local - local_day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d%02d%02d", day_text(local_day).c_str(), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return std::string(buf);
}

}  // namespace velk_core::ical
