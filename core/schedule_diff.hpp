// Week-to-week timetable comparison and the French texts that announce it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"

namespace velk_core::schedule_diff {

// What is kept of one timetable event between two loads of its week.
struct EventSnapshot {
  std::string id;
  std::string date;   // "%Y%m%d"
  std::string start;  // HH:MM:SS
  std::string end;
  std::string location;
  std::string title;

  static constexpr std::string_view json_name = "EventSnapshot";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("id", &EventSnapshot::id),       field("date", &EventSnapshot::date),
                      field("start", &EventSnapshot::start), field("end", &EventSnapshot::end),
                      field("location", &EventSnapshot::location), field("title", &EventSnapshot::title)};
  }
  friend bool operator==(const EventSnapshot&, const EventSnapshot&) = default;
};

struct Added {
  EventSnapshot event;
  friend bool operator==(const Added&, const Added&) = default;
};
struct Removed {
  EventSnapshot event;
  friend bool operator==(const Removed&, const Removed&) = default;
};
// Another day or another start time.
struct Moved {
  EventSnapshot old_event;
  EventSnapshot new_event;
  friend bool operator==(const Moved&, const Moved&) = default;
};
// Same day and start, another room.
struct RoomChanged {
  EventSnapshot old_event;
  EventSnapshot new_event;
  friend bool operator==(const RoomChanged&, const RoomChanged&) = default;
};

using Change = std::variant<Added, Removed, Moved, RoomChanged>;

// Changes from `old_events` to `new_events`: additions, moves and room changes
// in the order of the new list, then removals in the order of the old list.
// An id may recur on several days of a week, so events pair on (id, date)
// first and only what is left pairs on the id alone, each side in its order.
// A different end time or title alone is no change.
std::vector<Change> diff(const std::vector<EventSnapshot>& old_events, const std::vector<EventSnapshot>& new_events);

// One snapshot per event, as the week loader keeps one record per event:
// snapshots with the same non-empty id, day, start and end are one event, the
// first keeping its place and taking the room and the title it lacks from
// the others. Both sides of a comparison go through it, so a reference
// stored before the week's repeats were folded, or a read that repeats a
// record, compares like for like.
std::vector<EventSnapshot> one_snapshot_per_event(std::vector<EventSnapshot> snapshots);

// The text under which a change is announced once: a change reached again
// (a course moved back to a slot it had) gets the same key again.
std::string change_key(const Change& change);

// The French notification text of a change.
std::string describe(const Change& change);

// The Monday of the week holding a "%Y%m%d" date, written the same way; a text
// that is not such a date comes back trimmed.
std::string week_key(std::string_view date);

// "lun. 15/09" for a "%Y%m%d" date; any other text comes back as it was.
std::string day_label(std::string_view date);

// The hour and the minutes of "HH:MM[:SS]", as views into `time`; none
// without a colon.
std::optional<std::pair<std::string_view, std::string_view>> hm(std::string_view time);

// "08h30", "08h00"; a time without a colon comes back unchanged.
std::string hhmm(std::string_view time);

// As `hhmm`, but "08h" for a whole hour.
std::string hour_short(std::string_view time);

}  // namespace velk_core::schedule_diff
