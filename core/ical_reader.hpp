// A tolerant reader of iCalendar feeds (the associations' feeds), the
// unfolding and unescaping every reader of a feed shares, and the reading of
// their date-times.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk_core::ical {

// What the portal shows of an event of any feed. Date-times are kept as the
// feed wrote them; `ical_date` and `ical_time_to_hms` read them.
struct GenericIcalEvent {
  std::string uid;
  std::string summary;
  std::string description;
  std::string dtstart;
  std::string dtend;
  std::string location;
  std::string url;

  friend bool operator==(const GenericIcalEvent&, const GenericIcalEvent&) = default;
};

// The events of a feed that have a summary and a start, in the order in which
// they end in the text. Property parameters are read past (`SUMMARY;LANGUAGE=
// fr:...`); the lines of a component inside an event (an alarm's own
// DESCRIPTION) are not the event's.
std::vector<GenericIcalEvent> parse_generic_ical(std::string_view text);

// The logical lines of a feed, separated by '\n': a line that starts with a
// space or a tab continues the one before it, that first blank and the line
// break going. Folds are joined byte by byte, so a character that a writer
// cut in two across a fold comes back whole; a carriage return before a line
// feed goes with it.
std::string unfold_lines(std::string_view text);

// TEXT unescaping in one pass: "\\", "\;", "\," and "\n" or "\N"; any other
// backslash stays.
std::string ical_unescape(std::string_view value);

// The date part of a date-time value (before its "T"); none for a bare date.
// A UTC value ("...Z") is first moved to the school's time zone
// (Europe/Paris), so the date is the school's, whatever the machine's zone.
std::optional<std::string> ical_date(std::string_view value);

// The time of day of a date-time value as HH:MM:SS ("00" seconds when the
// value has none); none without a "T" or with fewer than four characters after
// it. A UTC value is moved to the school's time zone first; other values are
// read as written.
std::optional<std::string> ical_time_to_hms(std::string_view value);

}  // namespace velk_core::ical
