// Building blocks of the statistics page: event lengths, kinds of course and
// the hours per kind and per teaching unit.
//
// The functions read five text fields of a timetable event: `start`, `end`,
// `event_type`, `title` and `ue_code`. They take any event type carrying them
// (`StatsEvent`), so the timetable record can be passed as it is, and work on
// an `EventView` of those fields underneath.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <date/date.h>

#include "core/emargement/header.hpp"
#include "core/json.hpp"
#include "core/json_array.hpp"
#include "core/models.hpp"

namespace velk_core::stats {

struct EventView {
  std::string_view start;
  std::string_view end;
  std::string_view event_type;
  std::string_view title;
  std::string_view ue_code;
};

template <class E>
concept StatsEvent = requires(const E& e) {
  { e.start } -> std::convertible_to<std::string_view>;
  { e.end } -> std::convertible_to<std::string_view>;
  { e.event_type } -> std::convertible_to<std::string_view>;
  { e.title } -> std::convertible_to<std::string_view>;
  { e.ue_code } -> std::convertible_to<std::string_view>;
};

template <StatsEvent E>
EventView view_of(const E& e) {
  return {e.start, e.end, e.event_type, e.title, e.ue_code};
}
template <StatsEvent E>
std::vector<EventView> views_of(const std::vector<E>& events) {
  std::vector<EventView> views;
  views.reserve(events.size());
  for (const auto& e : events) views.push_back(view_of(e));
  return views;
}

// One kind of course over the events given.
struct KindSlice {
  std::string kind;
  std::vector<std::string> types;  // distinct raw types, trimmed, ascending
  double hours = 0.0;
  std::size_t slots = 0;
  friend bool operator==(const KindSlice&, const KindSlice&) = default;
};

// One teaching unit, or one course title for events without a unit code.
struct UeSlice {
  std::string code;   // empty for a title slice
  std::string label;  // the sheet's label of the code, or the title
  double hours = 0.0;
  std::size_t slots = 0;
  friend bool operator==(const UeSlice&, const UeSlice&) = default;
};

// The events that lack one kind of value (unit, teacher, room, type).
struct Missing {
  std::size_t slots = 0;
  double hours = 0.0;

  static constexpr std::string_view json_name = "Missing";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("slots", &Missing::slots), field("hours", &Missing::hours)};
  }
  friend bool operator==(const Missing&, const Missing&) = default;
};

// Minutes since midnight of "H[:M[...]]": the hour must read as a whole
// number ("+8" does), the minutes count 0 when absent or unreadable. None when
// the hour is unreadable or the total leaves the 32-bit range.
std::optional<std::int32_t> minutes(std::string_view time);

// Length of an event in hours; 1.0 when the end is unknown or not after the start.
double slot_hours(const EventView& event);
template <StatsEvent E>
double slot_hours(const E& event) {
  return slot_hours(view_of(event));
}

// "TD", "TP", "Projet" or "CM" for the usual kinds, numbered groups included
// ("td1", "COURS 2"); any other type as it came, trimmed.
std::string session_kind(std::string_view event_type);

// Hours per kind, most hours first, then by kind. Events of empty kind are left out.
std::vector<KindSlice> kind_slices(const std::vector<EventView>& events);
template <StatsEvent E>
std::vector<KindSlice> kind_slices(const std::vector<E>& events) {
  return kind_slices(views_of(events));
}

// Hours per teaching unit (labelled from the student's sheet) and per title of
// events without a unit code, most hours first, then by label.
std::vector<UeSlice> ue_slices(const std::vector<EventView>& events,
                               const std::vector<emargement::header::SheetUe>& sheet);
template <StatsEvent E>
std::vector<UeSlice> ue_slices(const std::vector<E>& events, const std::vector<emargement::header::SheetUe>& sheet) {
  return ue_slices(views_of(events), sheet);
}

}  // namespace velk_core::stats

// The year in numbers for the statistics page and the phone: hours, weeks,
// the teachers and rooms met most, hours per teaching unit and per course
// kind, the busiest weekday, the longest day and break, the earliest start
// and latest end, late Fridays, the longest stretch without classes and what
// the events leave unsaid. Computed afresh from a list of events on every
// call; nothing here reads or writes anything.
namespace velk_core::stats {

using velk_core::emargement::header::SheetUe;
using velk_core::models::AgendaEvent;

// Stands for a missing value in the answer.
inline constexpr std::string_view kNone = "—";
inline constexpr std::size_t kTopTeachers = 10;
inline constexpr std::size_t kTopUes = 20;
inline constexpr std::size_t kTopRooms = 10;
// 17:00 in minutes: a Friday class running at that time makes a late Friday.
inline constexpr std::int32_t kFridayLateMinute = 1020;

// Written as the array [label, hours, code].
struct UeHours {
  std::string label;
  double hours = 0.0;
  std::string code;
  friend bool operator==(const UeHours&, const UeHours&) = default;

  static constexpr std::string_view json_name = "UeHours";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("label", &UeHours::label), field("hours", &UeHours::hours), field("code", &UeHours::code)};
  }
};
// Written as the array [kind, hours, types].
struct KindHours {
  std::string kind;
  double hours = 0.0;
  std::vector<std::string> types;
  friend bool operator==(const KindHours&, const KindHours&) = default;

  static constexpr std::string_view json_name = "KindHours";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("kind", &KindHours::kind), field("hours", &KindHours::hours),
                      field("types", &KindHours::types)};
  }
};

}  // namespace velk_core::stats

template <>
struct velk_core::json::Codec<velk_core::stats::UeHours>
    : velk_core::json::FieldArrayCodec<velk_core::stats::UeHours> {};
template <>
struct velk_core::json::Codec<velk_core::stats::KindHours>
    : velk_core::json::FieldArrayCodec<velk_core::stats::KindHours> {};

namespace velk_core::stats {

// The answer; `to_json` writes its 22 members in declaration order, pairs
// and triples as arrays.
struct StatsResponse {
  double total_hours = 0.0;
  std::size_t total_events = 0;
  std::size_t weeks_covered = 0;
  std::vector<std::pair<std::string, double>> top_teachers;
  std::vector<UeHours> ue_hours;
  std::vector<KindHours> event_type_hours;
  std::vector<std::pair<std::string, std::size_t>> top_rooms;
  std::pair<std::string, double> busiest_day{std::string(kNone), 0.0};
  double avg_weekly_hours = 0.0;
  std::pair<std::string, double> longest_day{std::string(kNone), 0.0};
  std::int32_t longest_gap_minutes = 0;
  std::string longest_gap_date;
  std::string earliest_start{kNone};
  std::string latest_end{kNone};
  std::pair<std::string, std::size_t> most_common_day{std::string(kNone), 0};
  double friday_5pm_rate = 0.0;
  std::int32_t zero_course_streak_days = 0;
  Missing missing_ue;
  Missing missing_teacher;
  Missing missing_room;
  Missing missing_type;
  bool ue_from_sheet = false;
  friend bool operator==(const StatsResponse&, const StatsResponse&) = default;

  static constexpr std::string_view json_name = "StatsResponse";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    using S = StatsResponse;
    return std::tuple{field("total_hours", &S::total_hours),
                      field("total_events", &S::total_events),
                      field("weeks_covered", &S::weeks_covered),
                      field("top_teachers", &S::top_teachers),
                      field("ue_hours", &S::ue_hours),
                      field("event_type_hours", &S::event_type_hours),
                      field("top_rooms", &S::top_rooms),
                      field("busiest_day", &S::busiest_day),
                      field("avg_weekly_hours", &S::avg_weekly_hours),
                      field("longest_day", &S::longest_day),
                      field("longest_gap_minutes", &S::longest_gap_minutes),
                      field("longest_gap_date", &S::longest_gap_date),
                      field("earliest_start", &S::earliest_start),
                      field("latest_end", &S::latest_end),
                      field("most_common_day", &S::most_common_day),
                      field("friday_5pm_rate", &S::friday_5pm_rate),
                      field("zero_course_streak_days", &S::zero_course_streak_days),
                      field("missing_ue", &S::missing_ue),
                      field("missing_teacher", &S::missing_teacher),
                      field("missing_room", &S::missing_room),
                      field("missing_type", &S::missing_type),
                      field("ue_from_sheet", &S::ue_from_sheet)};
  }
};

std::string to_json(const StatsResponse& response);

// The working sums of one computation.
struct Totals {
  double hours = 0.0;
  std::unordered_map<std::string, double> teacher_hours;
  std::unordered_map<std::string, std::size_t> room_events;
  std::unordered_map<std::string, double> date_hours;
  std::unordered_map<int, double> weekday_hours;  // 0 = Monday

  // Most hours first, then by name; the first ten.
  std::vector<std::pair<std::string, double>> top_teachers() const;
  // Most events first, then by room; the first ten.
  std::vector<std::pair<std::string, std::size_t>> top_rooms() const;
};

// Per date text, that day's classes as (start minute, end minute).
using DaySlots = std::unordered_map<std::string, std::vector<std::pair<std::int32_t, std::int32_t>>>;

// The longest run of days without classes between two days with classes;
// 0 with fewer than two readable dates.
std::int32_t zero_course_streak(const DaySlots& slots);

// "%Y%m%d" (exactly 8 bytes, a real calendar date); none otherwise.
std::optional<date::year_month_day> parse_date(std::string_view text);
// "H[:M[:…]]" as minutes since midnight; the minutes count 0 when unreadable;
// none when the hour is unreadable.
std::optional<std::int32_t> to_minutes(std::string_view text);
// "%Y%m%d" as "dd/mm/yyyy"; any text not 8 bytes long unchanged.
std::string pretty_date(std::string_view text);

StatsResponse build_stats_response(std::vector<AgendaEvent> events, const std::vector<SheetUe>& sheet_ues);

}  // namespace velk_core::stats
