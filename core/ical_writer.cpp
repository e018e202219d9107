#include "core/ical_writer.hpp"

#include <chrono>
#include <cstdio>

#include "core/ascii.hpp"
#include "core/ical_school_time.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::ical {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kCalendarStart =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//VELK//Brenvor//FR\r\n"
    "CALSCALE:GREGORIAN\r\n"
    "X-WR-CALNAME:VELK - Emploi du temps\r\n"
    "X-WR-TIMEZONE:Europe/Paris\r\n";
constexpr std::string_view kAttendeePrefix =
    "ATTENDEE;ROLE=CHAIR;CUTYPE=INDIVIDUAL;PARTSTAT=ACCEPTED;RSVP=FALSE;CN=\"";

// Without a readable start, an event is taken to begin at 08:00.
constexpr unsigned kDefaultStartHour = 8;
constexpr unsigned kComputedDurationMinutes = 60;
constexpr unsigned kMinutesPerDay = 24 * 60;
// Where a computed end passes midnight on a day that does not read as a date,
// it stops at the last minute of that day.
constexpr std::string_view kLastMinuteOfDay = "23:59:00";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Copies `text` without its control characters (and without `skip`, when it
// is given), up to `max_chars` characters kept.
void append_printable(std::string& out, std::string_view text, std::size_t max_chars = std::string::npos,
                      char32_t skip = U'\0') {
  std::size_t kept = 0;
  std::size_t i = 0;
  while (i < text.size() && kept < max_chars) {
    const char32_t c = unicode::next(text, i);
    if (is_control(c) || c == skip) continue;
    unicode::append_utf8(out, c);
    ++kept;
  }
}

std::optional<unsigned> two_digits_at(std::string_view start, std::size_t pos) {
  if (start.size() < pos + 2) return std::nullopt;
  return numbers::parse_u32(start.substr(pos, 2));
}

// DTEND value of an event without an end: one hour after its start. Minutes
// above 59 are carried into the hour, and an end past midnight moves to the
// following day, so the value is always a valid local date-time.
std::string computed_end(std::string_view date, std::string_view start) {
  const unsigned hour = two_digits_at(start, 0).value_or(kDefaultStartHour);
  const unsigned minutes = two_digits_at(start, 3).value_or(0);
  const unsigned total = hour * 60 + minutes + kComputedDurationMinutes;
  const unsigned days_later = total / kMinutesPerDay;
  const unsigned of_day = total % kMinutesPerDay;

  char end[16];
  std::snprintf(end, sizeof end, "%02u:%02u:00", of_day / 60, of_day % 60);
  if (days_later == 0) return format_ical_dt(date, end);
  if (const auto day = read_day(date)) {
    return format_ical_dt(day_text(*day + std::chrono::days{days_later}), end);
  }
  return format_ical_dt(date, kLastMinuteOfDay);
}

std::string description_of(const detail::EventView& e) {
  std::string text;
  // The parts' own line breaks are the only ones left to escape.
  auto add = [&text](std::string_view label, std::string_view value) {
    if (!text.empty()) text.push_back('\n');
    text.append(label);
    text.append(unicode::controls_to_spaces(value));
  };
  if (!e.subtitle.empty()) add("", e.subtitle);
  if (!e.teachers.empty()) {
    std::string names;
    for (const auto& t : e.teachers) {
      if (!names.empty()) names.append(", ");
      names.append(t);
    }
    add("Enseignant: ", names);
  }
  if (!e.event_type.empty()) add("Type: ", e.event_type);
  if (!e.moodle_url.empty()) add("Moodle: ", e.moodle_url);
  return ical_escape(text);
}

void append_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(value);
  out.append(kCrLf);
}

}  // namespace

std::string ical_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case ';': out.append("\\;"); break;
      case ',': out.append("\\,"); break;
      case '\n': out.append("\\n"); break;
      case '\r': break;
      default: out.push_back(ascii::is_control(c) ? ' ' : c);
    }
  }
  return out;
}

std::string attendee_line(std::string_view name) {
  std::string cleaned(name);
  for (char& c : cleaned) {
    if (ascii::is_control(c) || c == '"') c = ' ';
  }
  const std::string_view trimmed = unicode::trim(cleaned);
  if (trimmed.empty()) return {};
  std::string line;
  line.reserve(kAttendeePrefix.size() + trimmed.size() + 20);
  line.append(kAttendeePrefix);
  line.append(trimmed);
  line.append("\":invalid:nomail\r\n");
  return line;
}

std::string format_ical_dt(std::string_view date, std::string_view time) {
  std::string out;
  out.reserve(date.size() + 7);
  append_printable(out, date);
  out.push_back('T');
  append_printable(out, time, 6, U':');
  return out;
}

namespace detail {

namespace {

// The school's zone as calendar readers need it described: the European
// rules since 1996 (summer time from the last Sunday of March at 02:00 to
// the last Sunday of October at 03:00).
constexpr std::string_view kSchoolZone =
    "BEGIN:VTIMEZONE\r\n"
    "TZID:Europe/Paris\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "TZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\n"
    "DTSTART:19960331T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "END:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\n"
    "TZNAME:CET\r\n"
    "DTSTART:19961027T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

std::string utc_stamp(std::chrono::sys_seconds stamp) {
  const auto day = std::chrono::floor<std::chrono::days>(stamp);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{stamp - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d%02d%02dZ", day_text(day).c_str(), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buf;
}

// The DTEND value of an event that has an end: on its day, or on the next
// one when the end comes before the start (a night that ends past
// midnight). An end equal to its start stays: a zero-length event.
std::string end_value(std::string_view date, std::string_view start, std::string_view end) {
  const std::string from = format_ical_dt(date, start);
  std::string to = format_ical_dt(date, end);
  const std::string_view from_time = std::string_view(from).substr(from.find('T') + 1);
  const std::string_view to_time = std::string_view(to).substr(to.find('T') + 1);
  if (to_time >= from_time) return to;
  if (const auto day = read_day(date)) return format_ical_dt(day_text(*day + std::chrono::days{1}), end);
  return format_ical_dt(date, kLastMinuteOfDay);
}

void append_text(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty()) append_line(out, name, value);
}


}  // namespace

FeedWriter::FeedWriter(std::string_view uid_domain, std::chrono::sys_seconds stamp)
    : uid_domain_(unicode::controls_to_spaces(uid_domain)), stamp_(utc_stamp(stamp)) {
  out_.append(kCalendarStart);
}

void FeedWriter::add(const EventView& e) {
  if (e.date.empty() || e.start.empty()) return;
  // The UID is written unescaped, so its controls become spaces: a line
  // break in an id could otherwise add properties to the feed.
  const std::string id = unicode::controls_to_spaces(e.id);
  const std::string date = unicode::controls_to_spaces(e.date);
  // Times are written as the school's clock shows them: one that the spring
  // change skips is read alike by every reader only once moved past the
  // change, and an end that the move leaves before its start is that start.
  const std::string given_start = format_ical_dt(e.date, e.start);
  const std::string dtstart = clock_shown(given_start);
  std::string dtend = clock_shown(e.end.empty() ? computed_end(e.date, e.start) : end_value(e.date, e.start, e.end));
  if (dtstart != given_start && dtend.size() == dtstart.size() && dtend < dtstart) dtend = dtstart;
  // One event once, whatever the week repeats.
  std::string same = id;
  same.push_back('\0');
  same.append(dtstart);
  same.push_back('\0');
  same.append(dtend);
  if (!events_.insert(std::move(same)).second) return;

  const std::string usual = "velk-" + id + "-" + date;
  std::string uid = usual + "@" + uid_domain_;
  if (uids_.contains(uid)) {
    // Another session of the id that day: its start tells it apart.
    const std::string other = usual + "-" + dtstart.substr(dtstart.find('T') + 1);
    uid = other + "@" + uid_domain_;
    for (unsigned n = 2; uids_.contains(uid); ++n) uid = other + "-" + std::to_string(n) + "@" + uid_domain_;
  }
  uids_.insert(uid);

  if (!zone_written_) {
    out_.append(kSchoolZone);
    zone_written_ = true;
  }
  out_.append("BEGIN:VEVENT\r\n");
  append_line(out_, "UID:", uid);
  append_line(out_, "DTSTAMP:", stamp_);
  append_line(out_, "DTSTART;TZID=Europe/Paris:", dtstart);
  append_line(out_, "DTEND;TZID=Europe/Paris:", dtend);
  // A text property without a value is one strict readers refuse: an empty
  // one is left out, which every reader takes as empty.
  append_text(out_, "SUMMARY:", ical_escape(unicode::controls_to_spaces(e.title)));
  append_text(out_, "LOCATION:", ical_escape(unicode::controls_to_spaces(e.location)));
  append_text(out_, "DESCRIPTION:", description_of(e));
  for (const auto& t : e.teachers) out_.append(attendee_line(t));
  out_.append("END:VEVENT\r\n");
}

std::string FeedWriter::finish() && {
  out_.append("END:VCALENDAR\r\n");
  return std::move(out_);
}

}  // namespace detail

}  // namespace velk_core::ical
