// The student's personal feed: the iCalendar text of the timetable's
// events.
#pragma once

#include <chrono>
#include <concepts>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_core::ical {

// The fields of a timetable event that the feed writes, under the names the
// timetable record gives them. `generate_ics` takes this or any record that
// has the same fields.
struct IcsEvent {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string start;  // HH:MM:SS
  std::string end;    // HH:MM:SS, empty when the event has no end
  std::string location;
  std::vector<std::string> teachers;
  std::string event_type;
  std::string date;  // %Y%m%d
  std::string moodle_url;

  friend bool operator==(const IcsEvent&, const IcsEvent&) = default;
};

// TEXT escaping: backslash, ';', ',' and line feed get a backslash (a line
// feed becomes "\n"). Carriage returns are dropped, so an escaped value always
// stays on its own line, and every other control character (tab and DEL
// included), which RFC 5545 forbids in a value, becomes a space.
std::string ical_escape(std::string_view text);

// One ATTENDEE line, CR LF included, for a teacher's name; empty when the name
// is blank once its control characters (line breaks, tabs, DEL) and double
// quotes are blanked out.
std::string attendee_line(std::string_view name);

// The date, "T" and the time without its colons, cut to six characters.
// Control characters are left out of both parts.
std::string format_ical_dt(std::string_view date, std::string_view time);

namespace detail {

struct EventView {
  std::string_view id;
  std::string_view title;
  std::string_view subtitle;
  std::string_view start;
  std::string_view end;
  std::string_view location;
  std::span<const std::string> teachers;
  std::string_view event_type;
  std::string_view date;
  std::string_view moodle_url;
};

// Writes one feed: the calendar's start, then each event given, then its
// end. Every UID it writes is a new one: an event already written (same id,
// day, start and end) is left out, and a second session of one id on one
// day gets its start time in its UID, the first keeping the usual form.
class FeedWriter {
 public:
  FeedWriter(std::string_view uid_domain, std::chrono::sys_seconds stamp);
  void add(const EventView& event);
  std::string finish() &&;

 private:
  std::string out_;
  std::string uid_domain_;
  std::string stamp_;
  bool zone_written_ = false;
  std::set<std::string> uids_;
  std::set<std::string> events_;
};

}  // namespace detail

template <class E>
concept FeedEvent = requires(const E& e) {
  { e.id } -> std::convertible_to<std::string_view>;
  { e.title } -> std::convertible_to<std::string_view>;
  { e.subtitle } -> std::convertible_to<std::string_view>;
  { e.start } -> std::convertible_to<std::string_view>;
  { e.end } -> std::convertible_to<std::string_view>;
  { e.location } -> std::convertible_to<std::string_view>;
  { e.teachers } -> std::convertible_to<std::span<const std::string>>;
  { e.event_type } -> std::convertible_to<std::string_view>;
  { e.date } -> std::convertible_to<std::string_view>;
  { e.moodle_url } -> std::convertible_to<std::string_view>;
};

// The personal feed: the calendar header, the school's time zone, one VEVENT
// per event that has a date and a start (in the order given, each event
// once), then the calendar's end. Lines end with CR LF and are never folded;
// no control character of the events' texts reaches a value or a parameter
// (each becomes a space). Times are local times of Europe/Paris as its clock
// shows them (a time the spring change skips is written an hour later); an
// end before its start falls on the next day, an end equal to its start is a
// zero-length event. `stamp` is when the feed is written (DTSTAMP).
template <class Events>
  requires FeedEvent<std::ranges::range_value_t<Events>>
std::string generate_ics(const Events& events, std::string_view uid_domain, std::chrono::sys_seconds stamp) {
  detail::FeedWriter writer(uid_domain, stamp);
  for (const auto& e : events) {
    writer.add({e.id, e.title, e.subtitle, e.start, e.end, e.location, e.teachers, e.event_type, e.date,
                e.moodle_url});
  }
  return std::move(writer).finish();
}

}  // namespace velk_core::ical
