// The intranet's week agenda page and event-detail answer, read into the
// timetable records, and the small operations on lists of events.
// Everything here is pure and never fails: unusable input gives empty results.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models.hpp"
#include "core/result.hpp"

namespace velk_core::agenda {

// The sessions of a week page in page order (row by row, cell by cell, image
// by image). A session's start comes from the grey label of its row and its
// day from its click handler, never from the grid column.
std::vector<models::AgendaEvent> parse_agenda_events(std::string_view html);

// A week page read whole: its sessions (as `parse_agenda_events` gives them)
// and the start times ("HH:MM:SS") of its hour labels, top to bottom.
struct AgendaWeek {
  std::vector<models::AgendaEvent> events;
  std::vector<std::string> labels;
};
AgendaWeek parse_agenda_week(std::string_view html);

// A day written "%Y%m%d" (blanks around allowed) that is a real calendar day.
std::optional<std::chrono::sys_days> read_day(std::string_view text);
// The day written "%Y%m%d".
std::string write_day(std::chrono::sys_days day);

// Copies of the events dated `day` ("%Y%m%d", blanks around allowed) or one of
// the six days after it, in the order given. An unreadable day gives nothing.
std::vector<models::AgendaEvent> week_of(const std::vector<models::AgendaEvent>& events, std::string_view day);

// The non-blank names, trimmed, as views into `teachers`.
std::vector<std::string_view> named_teachers(const std::vector<std::string>& teachers);

// One record per event: records with the same non-empty id, day, start and
// end are one event (a page may show it under two time labels, which the
// details then give the same times). The first keeps its place and takes
// what it lacks from the others; records of one id at other times stay.
std::vector<models::AgendaEvent> one_record_per_event(std::vector<models::AgendaEvent> events);

// Where no detail gave the times: records of one id on one day that have no
// end and stand under consecutive hour labels of the page are one event,
// from the first label to the label after the last (an hour after the last
// when the page has no later label). The first record keeps its place and
// takes what it lacks from the others; a record alone under its label keeps
// no end, as before.
std::vector<models::AgendaEvent> join_consecutive_labels(std::vector<models::AgendaEvent> events,
                                                         const std::vector<std::string>& labels);

// The supervision of a resit exam.
bool is_foreign_resit(const models::AgendaEvent& event);
std::vector<models::AgendaEvent> without_foreign_resits(std::vector<models::AgendaEvent> events);

// Reads a detail answer (a script calling parent.MajDet with an HTML string).
// The flag is true when the answer carries that call; otherwise the detail
// is empty. Test the body for a lost session before calling this.
std::pair<models::EventDetail, bool> parse_event_detail_checked(std::string_view body);

// An event id: ASCII letters, digits, "-" and "_", at least one.
bool valid_event_id(std::string_view id);
// Exactly eight ASCII digits (no calendar check).
bool valid_event_day(std::string_view day);

// One event named by its id and day, each checked.
struct EventRef {
  std::string id;
  std::string day;
  friend bool operator==(const EventRef&, const EventRef&) = default;
};
// The first check that fails, in the order they run.
enum class EventRefRefusal { MissingId, InvalidId, MissingDay, InvalidDay };
// The event named by `id` and `day` as received (either may be absent).
Result<EventRef, EventRefRefusal> event_ref(std::optional<std::string> id, std::optional<std::string> day);

}  // namespace velk_core::agenda
