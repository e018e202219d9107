/*
 * Turns eight-digit days into printed dates and ISO weeks, and clock times into minutes and back.
 * All the date functions read their input through one strict check, so they agree on what counts
 * as a date. Bad input is reported as no value, except by the date formatter, which returns the
 * text as given.
 */
#include "core/emargement/week.hpp"

#include <date/date.h>
#include <date/iso_week.h>

#include <algorithm>
#include <cstdio>

#include "core/ascii.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement::week {
namespace {

// The length and digit test comes first, so each parsed part is a short run of digits and has a
// value to dereference. `ok` then refuses days the calendar lacks, such as 20240230.
std::optional<date::year_month_day> read_sheet_date(std::string_view text) {
  if (text.size() != 8 || !ascii::is_digits(text)) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) { return *numbers::parse_i32(text.substr(at, len)); };
  const date::year_month_day ymd{date::year{num(0, 4)}, date::month{static_cast<unsigned>(num(4, 2))},
                                 date::day{static_cast<unsigned>(num(6, 2))}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string printed(const date::year_month_day& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u/%02u/%d", static_cast<unsigned>(d.day()), static_cast<unsigned>(d.month()),
                static_cast<int>(d.year()));
  return buf;
}

}  // namespace

bool is_sheet_date(std::string_view text) { return read_sheet_date(text).has_value(); }

std::optional<WeekSpan> iso_week(std::string_view text) {
  const auto ymd = read_sheet_date(text);
  if (!ymd) return std::nullopt;
  const date::sys_days day{*ymd};
  // The weekday difference lies between 0 and 6, so Sunday belongs to the week before it: 20240310
  // goes back 6 days to 4 March.
  const date::sys_days monday = day - (date::weekday{day} - date::Monday);
  const date::year_month_day mon{monday};
  const date::year_month_day fri{monday + date::days{4}};
  // A key must stay eight digits; only the first days of year 0 fall outside.
  if (!mon.ok() || !fri.ok() || static_cast<int>(mon.year()) < 0) return std::nullopt;
  // The ISO year can differ from the Monday's: 20241230 gives the key "20241230" but week 1 of
  // 2025.
  const iso_week::year_weeknum_weekday iso{day};
  char key[16];
  std::snprintf(key, sizeof key, "%04d%02u%02u", static_cast<int>(mon.year()), static_cast<unsigned>(mon.month()),
                static_cast<unsigned>(mon.day()));
  return WeekSpan{printed(mon), printed(fri), key, static_cast<std::int32_t>(static_cast<int>(iso.year())),
                  static_cast<unsigned>(iso.weeknum())};
}

std::string format_date(std::string_view text) {
  const auto ymd = read_sheet_date(text);
  return ymd ? printed(*ymd) : std::string(text);
}

std::optional<std::int64_t> parse_hm(std::string_view text) {
  text = unicode::trim(text);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  const auto hour = numbers::parse_i64(unicode::trim(text.substr(0, colon)));
  // Stops at a second colon, so "8:05:30" reads as 8 * 60 + 5 = 485 and the seconds are not
  // checked.
  const auto minute = numbers::parse_i64(unicode::trim(rest.substr(0, rest.find(':'))));
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
  return *hour * 60 + *minute;
}

std::string format_hm(std::int64_t minutes) {
  // A night session's end lies past 24:00: the clock shows the next day's time.
  minutes = ((minutes % kMinutesPerDay) + kMinutesPerDay) % kMinutesPerDay;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

}  // namespace velk_core::emargement::week
