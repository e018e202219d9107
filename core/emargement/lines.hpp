// From timetable events to the lines of an attendance sheet: one line per
// class, back-to-back events of one course joined with their pause.
//
// The functions take any timetable event record with these members (the
// intranet's timetable events have them):
//   std::string date;      // "%Y%m%d"
//   std::string start;     // "HH:MM"
//   std::string end;       // "HH:MM"
//   std::string ue_code;   // may be blank
//   std::vector<std::string> teachers;  // names, possibly blank
// A slot borrows from its event, so the events must outlive the slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/emargement/week.hpp"
#include "core/unicode.hpp"

namespace velk_core::emargement {

template <class E>
concept TimetableEvent = requires(E e) {
  { std::string_view(e.date) };
  { std::string_view(e.start) };
  { std::string_view(e.end) };
  { std::string_view(e.ue_code) };
  { std::string_view(*std::begin(e.teachers)) };
  e.ue_code = std::string();
  e.teachers = {std::string()};
};

struct Slot {
  std::optional<std::int64_t> start;
  // Only when the slot is timed; an end before the start is taken as the
  // next day's (past 24:00), so end >= start.
  std::optional<std::int64_t> end;
  std::vector<std::string_view> teachers;
  std::string_view date;
  std::string_view code;
};

struct Run {
  Slot first;  // stands for the whole run
  std::optional<std::int64_t> end;
  std::int64_t pause = 0;
};

struct SheetLine {
  std::string date;
  std::string code;
  std::string start;
  std::string end;
  std::string teacher;
  std::optional<std::uint32_t> duration;  // minutes
  std::uint32_t pause = 0;                // minutes
  friend bool operator==(const SheetLine&, const SheetLine&) = default;
};

// Teacher names trimmed, blank ones dropped, in order.
template <class Names>
std::vector<std::string_view> named_teacher_views(const Names& teachers) {
  std::vector<std::string_view> out;
  for (const auto& t : teachers)
    if (std::string_view name = unicode::trim(t); !name.empty()) out.push_back(name);
  return out;
}

Slot make_slot(std::string_view date, std::string_view start, std::string_view end, std::string_view code,
               std::vector<std::string_view> teachers);

template <TimetableEvent E>
Slot to_slot(const E& event) {
  return make_slot(event.date, event.start, event.end, event.ue_code, named_teacher_views(event.teachers));
}

// Sorts the slots into sheet order and joins them into lines.
std::vector<SheetLine> group_slots(std::vector<Slot> slots);

template <TimetableEvent E>
std::vector<SheetLine> group_sessions(const std::vector<E>& events) {
  std::vector<Slot> slots;
  slots.reserve(events.size());
  for (const E& e : events) slots.push_back(to_slot(e));
  return group_slots(std::move(slots));
}

SheetLine to_line(const Run& run);

// The sum of the present durations in minutes, and whether some line had
// none (the total is then partial).
std::pair<std::uint32_t, bool> total_hours(const std::vector<SheetLine>& lines);

// "H:MM" of a count of minutes: 0:00, 1:30, 10:05.
std::string format_duration(std::uint32_t minutes);

// The week key of the earliest dated event: the school year's first week.
template <TimetableEvent E>
std::optional<std::string> integration_week(const std::vector<E>& events) {
  std::optional<std::string> first;
  for (const E& e : events)
    if (auto w = week::iso_week(e.date); w && (!first || w->key < *first)) first = std::move(w->key);
  return first;
}

inline constexpr std::string_view kRentreeCode = "Rentrée";
inline constexpr std::string_view kRentreeTeacher = "Scolarité";

// Copies of the events where the first week's sessions without a code or a
// teacher get the welcome week's code and the school office as teacher.
template <TimetableEvent E>
std::vector<E> label_rentree(const std::vector<E>& events, std::string_view week_key) {
  std::vector<E> out = events;
  for (E& e : out) {
    const auto w = week::iso_week(e.date);
    if (!w || w->key != week_key) continue;
    if (unicode::trim(e.ue_code).empty()) e.ue_code = std::string(kRentreeCode);
    if (named_teacher_views(e.teachers).empty()) e.teachers = {std::string(kRentreeTeacher)};
  }
  return out;
}

}  // namespace velk_core::emargement
