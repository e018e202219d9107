// iCalendar: the student's personal feed writer, a tolerant reader for the
// associations' feeds, and the rules that tell whether a feed address belongs
// to the school.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk_core::ical {

// ---------------------------------------------------------------------------
// Writer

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
// stays on its own line.
std::string ical_escape(std::string_view text);

// One ATTENDEE line, CR LF included, for a teacher's name; empty when the name
// is blank once its line breaks and double quotes are blanked out.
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
// times are local times of Europe/Paris, an end at or before its start
// falling on the next day. `stamp` is when the feed is written (DTSTAMP).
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

// ---------------------------------------------------------------------------
// Reader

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

// TEXT unescaping in one pass: "\\", "\;", "\," and "\n"; any other backslash
// stays.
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

// ---------------------------------------------------------------------------
// Feed addresses

// The domain with which feed hosts are compared: the host, lower-cased,
// without its first label when it has three labels or more.
std::string feed_domain(std::string_view address_or_host);

// The lower-cased host of an "https://" address. None for any other scheme,
// for user information, and for a host with a character other than ASCII
// letters, digits, '.' and '-'.
std::optional<std::string> feed_host(std::string_view address);

// Whether the address's host is the domain or one of its sub-domains.
bool feed_is_on_domain(std::string_view address, std::string_view domain);

// The lower-cased user part of a login or e-mail address ("%40" counts as '@').
std::string bare_login(std::string_view login);

// One candidate address of the calendar-export page, rebuilt as
// "https://{host}/passcal/getics?login=...&check=..." when it is a feed on the
// domain for the student whose bare login is given; none otherwise.
std::optional<std::string> canonical_feed(std::string_view candidate, std::string_view domain,
                                          std::string_view student_bare_login);

// The student's personal feed address found in the calendar-export page: the
// first "http..." address there that `canonical_feed` accepts.
std::optional<std::string> ics_address_in(std::string_view page_html, std::string_view domain,
                                          std::string_view login);

}  // namespace velk_core::ical
