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
#include <vector>

#include "core/emargement/header.hpp"
#include "core/json.hpp"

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
