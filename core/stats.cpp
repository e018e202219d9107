/*
 * Turns a list of timetable events into sums, rankings and extremes for one answer. Start and end
 * texts become minutes, then hours, and the same hours feed the kind, unit, teacher and day
 * figures. build_stats_response first drops repeated events, then gathers Totals and DaySlots in
 * one pass, and ranks them afterwards; the slot lists have to be sorted before breaks are
 * measured. Totals and DaySlots rest on hash maps of no fixed order, so ties are settled by name,
 * date or weekday.
 */
#include "core/stats.hpp"

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <date/iso_week.h>

#include "core/agenda.hpp"
#include "core/ascii.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::stats {
namespace {

constexpr double kUnknownLengthHours = 1.0;

// strong_order ranks every double, NaN included, so the sorts built on this keep a valid ordering
// where a plain > would not.
bool more_hours(double a, double b) { return std::strong_order(a, b) > 0; }

// Goes round until a pass changes nothing, since taking off digits can bare a blank and then more
// digits: "TD 1 2" shrinks to "TD 1 ", "TD " and then "TD". The result is a view into the caller's
// text, empty when that holds only digits and blanks.
std::string_view strip_group_number(std::string_view text) {
  for (;;) {
    const std::size_t before = text.size();
    text = unicode::trim_end(text);
    while (!text.empty() && ascii::is_digit(text.back())) text.remove_suffix(1);
    if (text.size() == before) return text;
  }
}

}  // namespace

std::optional<std::int32_t> minutes(std::string_view time) {
  const auto colon = time.find(':');
  const auto hours = numbers::parse_i32(time.substr(0, colon));
  if (!hours) return std::nullopt;
  std::int64_t mins = 0;
  if (colon != std::string_view::npos) {
    std::string_view rest = time.substr(colon + 1);
    // Cuts at a second colon, so "8:30:15" gives 8 * 60 + 30 = 510 and the seconds are ignored.
    mins = numbers::parse_i32(rest.substr(0, rest.find(':'))).value_or(0);
  }
  // Absurd hours would overflow the 32-bit minute count; they are no time.
  const std::int64_t total = static_cast<std::int64_t>(*hours) * 60 + mins;
  if (total < std::numeric_limits<std::int32_t>::min() || total > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(total);
}

// From "08:00" to "10:30" this is (630 - 480) / 60 = 2.5. A class running past midnight has an end
// below its start and so counts as one hour.
double slot_hours(const EventView& event) {
  const auto start = minutes(event.start);
  const auto end = minutes(event.end);
  if (!start || !end || *start >= *end) return kUnknownLengthHours;
  return static_cast<double>(static_cast<std::int64_t>(*end) - *start) / 60.0;
}

std::string session_kind(std::string_view event_type) {
  const std::string_view trimmed = unicode::trim(event_type);
  const std::string_view base = strip_group_number(trimmed);
  // A type made of digits keeps them as its kind, so only a blank type gives an empty kind, which
  // kind_slices leaves out.
  if (base.empty()) return std::string(trimmed);
  const std::string lower = unicode::to_lower(base);
  if (lower == "td") return "TD";
  if (lower == "tp") return "TP";
  if (lower == "projet") return "Projet";
  if (lower == "cours") return "CM";
  return std::string(base);
}

std::vector<KindSlice> kind_slices(const std::vector<EventView>& events) {
  struct Acc {
    std::set<std::string> types;
    double hours = 0.0;
    std::size_t slots = 0;
  };
  std::map<std::string, Acc> by_kind;
  for (const auto& e : events) {
    std::string kind = session_kind(e.event_type);
    if (kind.empty()) continue;
    Acc& acc = by_kind[std::move(kind)];
    acc.types.emplace(unicode::trim(e.event_type));
    acc.hours += slot_hours(e);
    ++acc.slots;
  }
  std::vector<KindSlice> slices;
  slices.reserve(by_kind.size());
  for (auto& [kind, acc] : by_kind) {
    slices.push_back({kind, std::vector<std::string>(acc.types.begin(), acc.types.end()), acc.hours, acc.slots});
  }
  // The map already gives ascending kinds; a stable sort keeps them for equal hours.
  std::stable_sort(slices.begin(), slices.end(),
                   [](const KindSlice& a, const KindSlice& b) { return more_hours(a.hours, b.hours); });
  return slices;
}

std::vector<UeSlice> ue_slices(const std::vector<EventView>& events,
                               const std::vector<emargement::header::SheetUe>& sheet) {
  std::map<std::string, std::string, std::less<>> labels;
  for (const auto& row : sheet) {
    const std::string_view code = unicode::trim(row.code);
    if (code.empty()) continue;
    // emplace keeps the first row when a code appears twice in the sheet.
    labels.emplace(std::string(code), std::string(unicode::trim(row.label)));
  }

  // Title slices (false) sort before code slices (true).
  std::map<std::pair<bool, std::string>, UeSlice> by_key;
  for (const auto& e : events) {
    const std::string_view code = unicode::trim(e.ue_code);
    const bool has_code = !code.empty();
    const std::string_view name = has_code ? code : unicode::trim(e.title);
    // The flag in the key keeps a title apart from a code spelled the same.
    auto [it, fresh] = by_key.try_emplace({has_code, std::string(name)});
    UeSlice& slice = it->second;
    if (fresh) {
      if (has_code) {
        slice.code = std::string(code);
        if (auto label = labels.find(code); label != labels.end()) slice.label = label->second;
      } else {
        slice.label = std::string(name);
      }
    }
    slice.hours += slot_hours(e);
    ++slice.slots;
  }
  std::vector<UeSlice> slices;
  slices.reserve(by_key.size());
  for (auto& entry : by_key) slices.push_back(std::move(entry.second));
  std::stable_sort(slices.begin(), slices.end(), [](const UeSlice& a, const UeSlice& b) {
    if (more_hours(a.hours, b.hours)) return true;
    if (more_hours(b.hours, a.hours)) return false;
    return a.label < b.label;
  });
  return slices;
}

}  // namespace velk_core::stats

namespace velk_core::stats {

namespace {

namespace json = velk_core::json;
using velk_core::unicode::trim;

// Indexed by weekday_index, so Monday has to stay first and kFriday has to follow any change of
// order.
constexpr std::array<std::string_view, 7> kWeekdays = {"Lundi", "Mardi",  "Mercredi", "Jeudi",
                                                       "Vendredi", "Samedi", "Dimanche"};
constexpr int kFriday = 4;
constexpr std::int32_t kMinutesPerDay = 1440;

// ISO numbers the days from Monday = 1 to Sunday = 7, so this gives 0 to 6. The day has to be a
// valid date, as parse_date returns.
int weekday_index(const date::year_month_day& day) {
  return static_cast<int>(date::weekday(date::sys_days(day)).iso_encoding()) - 1;
}

// Gives 510 as "08h30". The colon sits at index 2 only for two-digit hours, so callers pass 0 to
// 1439 minutes.
std::string clock_text(std::int32_t minutes) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  std::string out(text);
  out[2] = 'h';
  return out;
}

}  // namespace

std::optional<date::year_month_day> parse_date(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  auto read = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    const char* first = text.data() + at;
    const char* last = first + length;
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars stops at the first character it can't use, so a field such as "1a" is caught by
    // end falling short of last.
    if (error != std::errc{} || end != last) return std::nullopt;
    return value;
  };
  const auto y = read(0, 4);
  const auto m = read(4, 2);
  const auto d = read(6, 2);
  // from_chars accepts a minus sign, so month and day are checked before the casts to unsigned.
  if (!y || !m || !d || *m < 1 || *d < 1) return std::nullopt;
  const date::year_month_day day{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                                 date::day{static_cast<unsigned>(*d)}};
  if (!day.ok()) return std::nullopt;
  return day;
}

std::optional<std::int32_t> to_minutes(std::string_view text) { return velk_core::stats::minutes(text); }

// Moves bytes without checking that they form a date: "20250314" becomes "14/03/2025". An empty
// text, as when no break was found, stays empty.
std::string pretty_date(std::string_view text) {
  if (text.size() != 8) return std::string(text);
  std::string out;
  out.reserve(10);
  out.append(text.substr(6, 2)).append("/").append(text.substr(4, 2)).append("/").append(text.substr(0, 4));
  return out;
}

std::vector<std::pair<std::string, double>> Totals::top_teachers() const {
  std::vector<std::pair<std::string, double>> ranked(teacher_hours.begin(), teacher_hours.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (more_hours(a.second, b.second)) return true;
    if (more_hours(b.second, a.second)) return false;
    return a.first < b.first;
  });
  if (ranked.size() > kTopTeachers) ranked.resize(kTopTeachers);
  return ranked;
}

std::vector<std::pair<std::string, std::size_t>> Totals::top_rooms() const {
  std::vector<std::pair<std::string, std::size_t>> ranked(room_events.begin(), room_events.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (ranked.size() > kTopRooms) ranked.resize(kTopRooms);
  return ranked;
}

// Measures between neighbouring dates: classes on the 3rd and next on the 7th give 7 - 3 - 1 = 3
// free days. Only dates in slots count, so a day whose events all lack a readable start is taken
// as free.
std::int32_t zero_course_streak(const DaySlots& slots) {
  std::vector<date::sys_days> days;
  for (const auto& [text, _] : slots) {
    if (const auto day = parse_date(text)) days.emplace_back(*day);
  }
  if (days.size() < 2) return 0;
  std::sort(days.begin(), days.end());
  std::int64_t best = 0;
  for (std::size_t i = 1; i < days.size(); ++i) best = std::max<std::int64_t>(best, (days[i] - days[i - 1]).count() - 1);
  return static_cast<std::int32_t>(std::min<std::int64_t>(best, INT32_MAX));
}

// Takes the events by value so that they can be moved into the filtered list. The slices made
// later read views into that list and copy what they keep.
StatsResponse build_stats_response(std::vector<AgendaEvent> input, const std::vector<SheetUe>& sheet_ues) {
  StatsResponse out;

  std::vector<AgendaEvent> events;
  events.reserve(input.size());
  {
    std::unordered_set<std::string> seen;
    for (auto& e : input) {
      // An event is a repeat when id, date and start all match; the first one stays. The key is
      // built before the move takes the strings away.
      if (seen.insert(e.id + ":" + e.date + ":" + e.start).second) events.push_back(std::move(e));
    }
  }
  out.total_events = events.size();

  std::set<std::pair<int, unsigned>> weeks;
  Totals totals;
  DaySlots slots;
  for (const auto& e : events) {
    const double h = velk_core::stats::slot_hours(e);
    const auto day = parse_date(e.date);
    if (day) {
      // Keyed by ISO year, not calendar year: 29 December 2025 belongs to week 1 of 2026 and so
      // shares a week with 1 January 2026.
      const iso_week::year_weeknum_weekday iso{date::sys_days(*day)};
      weeks.emplace(static_cast<int>(iso.year()), static_cast<unsigned>(iso.weeknum()));
    }
    // Hours count even when the date can't be read; such an event stays out of the weeks and
    // weekday sums.
    totals.hours += h;
    // Each named teacher gets the full length, so these hours can add up to more than the total.
    for (const auto name : velk_core::agenda::named_teachers(e.teachers)) totals.teacher_hours[std::string(name)] += h;
    if (!e.location.empty()) ++totals.room_events[e.location];
    totals.date_hours[e.date] += h;
    if (day) totals.weekday_hours[weekday_index(*day)] += h;

    if (const auto start = to_minutes(e.start)) {
      // An unreadable end is taken as one hour after the start, in line with kUnknownLengthHours.
      const std::int32_t end = to_minutes(e.end).value_or(*start + 60);
      slots[e.date].emplace_back(*start, end);
    }

    auto count_missing = [h](Missing& m) {
      ++m.slots;
      m.hours += h;
    };
    if (trim(e.ue_code).empty()) count_missing(out.missing_ue);
    if (velk_core::agenda::named_teachers(e.teachers).empty()) count_missing(out.missing_teacher);
    if (trim(e.location).empty()) count_missing(out.missing_room);
    if (trim(e.event_type).empty()) count_missing(out.missing_type);
  }
  out.weeks_covered = weeks.size();
  out.total_hours = totals.hours;
  for (auto& [_, list] : slots) std::sort(list.begin(), list.end());

  // Longest break inside one day, between neighbours in start order.
  std::int32_t best_gap = 0;
  std::string best_gap_date;
  std::optional<std::int32_t> earliest;
  std::optional<std::int32_t> latest;
  std::array<std::size_t, 7> weekday_days{};
  std::size_t fridays = 0;
  std::size_t late_fridays = 0;
  for (const auto& [text, list] : slots) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      const std::int64_t gap64 = static_cast<std::int64_t>(list[i].first) - list[i - 1].second;
      const auto gap = static_cast<std::int32_t>(std::clamp<std::int64_t>(gap64, INT32_MIN, INT32_MAX));
      // On equal breaks the date that sorts first wins, whatever order the map yields. Overlapping
      // or back-to-back classes can't beat the starting 0, so they set no date.
      if (gap > best_gap || (gap == best_gap && gap >= 1 && text < best_gap_date)) {
        best_gap = gap;
        best_gap_date = text;
      }
    }
    for (const auto& [start, end] : list) {
      if (!earliest || start < *earliest) earliest = start;
      if (!latest || end > *latest) latest = end;
    }
    const auto day = parse_date(text);
    if (!day) continue;
    const int weekday = weekday_index(*day);
    ++weekday_days[static_cast<std::size_t>(weekday)];
    if (weekday == kFriday) {
      ++fridays;
      const bool late = std::any_of(list.begin(), list.end(), [](const auto& slot) {
        // 16:00 to 18:00 is late (960 <= 1020 < 1080); a class ending at 17:00 sharp isn't.
        return slot.first <= kFridayLateMinute && slot.second > kFridayLateMinute;
      });
      if (late) ++late_fridays;
    }
  }
  out.longest_gap_minutes = best_gap;
  out.longest_gap_date = pretty_date(best_gap_date);
  // Values outside one day keep the dash, as clock_text can't write them.
  if (earliest && *earliest >= 0 && *earliest < kMinutesPerDay) out.earliest_start = clock_text(*earliest);
  if (latest && *latest >= 1 && *latest < kMinutesPerDay) out.latest_end = clock_text(*latest);
  if (fridays > 0) {
    out.friday_5pm_rate = static_cast<double>(late_fridays) / static_cast<double>(fridays) * 100.0;
  }

  std::optional<std::size_t> common;
  for (std::size_t d = 0; d < weekday_days.size(); ++d) {
    // Only a strictly higher count replaces the choice, so the earlier weekday wins a tie.
    if (weekday_days[d] > 0 && (!common || weekday_days[d] > weekday_days[*common])) common = d;
  }
  if (common) out.most_common_day = {std::string(kWeekdays[*common]), weekday_days[*common]};
  out.zero_course_streak_days = zero_course_streak(slots);

  for (auto& slice : velk_core::stats::ue_slices(events, sheet_ues)) {
    if (out.ue_hours.size() == kTopUes) break;
    out.ue_hours.push_back({std::move(slice.label), slice.hours, std::move(slice.code)});
  }
  out.top_teachers = totals.top_teachers();
  for (auto& slice : velk_core::stats::kind_slices(events)) {
    out.event_type_hours.push_back({std::move(slice.kind), slice.hours, std::move(slice.types)});
  }
  out.top_rooms = totals.top_rooms();

  std::optional<int> busiest;
  for (int d = 0; d < 7; ++d) {
    const auto it = totals.weekday_hours.find(d);
    if (it == totals.weekday_hours.end()) continue;
    if (!busiest || more_hours(it->second, totals.weekday_hours.at(*busiest))) busiest = d;
  }
  if (busiest) out.busiest_day = {std::string(kWeekdays[static_cast<std::size_t>(*busiest)]), totals.weekday_hours.at(*busiest)};

  // Points into date_hours, which isn't changed from here on. Dates in year-month-day form sort as
  // text in calendar order, so a tie goes to the earlier day.
  const std::pair<const std::string, double>* longest = nullptr;
  for (const auto& entry : totals.date_hours) {
    if (!longest || more_hours(entry.second, longest->second) ||
        (!more_hours(longest->second, entry.second) && entry.first < longest->first)) {
      longest = &entry;
    }
  }
  if (longest) out.longest_day = {pretty_date(longest->first), longest->second};

  // True once the sheet has one non-blank code, even if no event uses it.
  out.ue_from_sheet =
      std::any_of(sheet_ues.begin(), sheet_ues.end(), [](const SheetUe& ue) { return !trim(ue.code).empty(); });
  if (out.weeks_covered > 0) out.avg_weekly_hours = out.total_hours / static_cast<double>(out.weeks_covered);
  return out;
}

std::string to_json(const StatsResponse& r) { return json::to_string(r); }

}  // namespace velk_core::stats
