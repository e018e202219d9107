#include "core/ical.hpp"
#include "core/ascii.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <unicode/ucal.h>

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

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

unsigned digits_value(std::string_view text) {
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// An eight-digit "%Y%m%d" day, when it is a real calendar day.
std::optional<std::chrono::sys_days> read_day(std::string_view text) {
  if (text.size() != 8 || !all_digits(text)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(digits_value(text.substr(0, 4)))},
                                        std::chrono::month{digits_value(text.substr(4, 2))},
                                        std::chrono::day{digits_value(text.substr(6, 2))}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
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
  auto add = [&text](std::string_view label, std::string_view value) {
    if (!text.empty()) text.push_back('\n');
    text.append(label);
    text.append(value);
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

// ---------------------------------------------------------------------------
// Time zones

// The school's time zone: the timetable, the feed and the portal show its
// times whatever the zone of the machine that runs the server.
constexpr UChar kSchoolTimeZone[] = u"Europe/Paris";

// The school's offset from UTC at `instant`, from a calendar of its zone
// that each thread keeps (one calendar is not to be shared between
// threads). ICU's C interface only: the library is loaded at its first use,
// which its C++ classes' vtables would forbid.
std::optional<std::chrono::seconds> school_offset(std::chrono::sys_seconds instant) {
  struct Close {
    void operator()(UCalendar* c) const { ucal_close(c); }
  };
  thread_local const std::unique_ptr<UCalendar, Close> calendar = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCalendar* c = ucal_open(kSchoolTimeZone, -1, "", UCAL_GREGORIAN, &status);
    if (U_FAILURE(status)) {
      if (c) ucal_close(c);
      return std::unique_ptr<UCalendar, Close>();
    }
    return std::unique_ptr<UCalendar, Close>(c);
  }();
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  ucal_setMillis(calendar.get(), static_cast<UDate>(instant.time_since_epoch().count()) * 1000.0, &status);
  const std::int32_t raw_ms = ucal_get(calendar.get(), UCAL_ZONE_OFFSET, &status);
  const std::int32_t dst_ms = ucal_get(calendar.get(), UCAL_DST_OFFSET, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::chrono::seconds{(raw_ms + dst_ms) / 1000};
}

// A UTC date-time ("YYYYMMDDTHHMMSSZ", or without seconds) rewritten as the
// local date-time "YYYYMMDDTHHMMSS" of the school's time zone; none for any
// other value, which is then read as written.
std::optional<std::string> utc_to_local(std::string_view value) {
  if (value.size() != 16 && value.size() != 14) return std::nullopt;
  if (value[8] != 'T' || value.back() != 'Z') return std::nullopt;
  const std::string_view clock = value.substr(9, value.size() - 10);
  if (!all_digits(clock)) return std::nullopt;
  const auto day = read_day(value.substr(0, 8));
  if (!day) return std::nullopt;
  const unsigned h = digits_value(clock.substr(0, 2));
  const unsigned m = digits_value(clock.substr(2, 2));
  const unsigned s = clock.size() == 6 ? digits_value(clock.substr(4, 2)) : 0;
  if (h > 23 || m > 59 || s > 60) return std::nullopt;

  const std::chrono::sys_seconds instant =
      *day + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
  const auto offset = school_offset(instant);
  if (!offset) return std::nullopt;
  const std::chrono::sys_seconds local = instant + *offset;
  const auto local_day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::hh_mm_ss<std::chrono::seconds> time{local - local_day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%sT%02d%02d%02d", day_text(local_day).c_str(), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return std::string(buf);
}

// ---------------------------------------------------------------------------
// Reader

// Joins folded lines: the result holds the logical lines separated by '\n'.
std::string unfold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t stop = end;
    if (nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r') --stop;
    const std::string_view line = text.substr(pos, stop - pos);
    if (!first && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      out.append(line.substr(1));
    } else {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    pos = end == text.size() ? end : end + 1;
  }
  return out;
}

// A content line cut into its name and its value: the name (compared exactly,
// upper case) ends at the first ';' or ':', the value begins after the first ':' that is not inside a
// double-quoted parameter value (`DESCRIPTION;ALTREP="cid:x":text`).
struct ContentLine {
  std::string_view name;
  std::string_view value;
};

std::optional<ContentLine> split_content_line(std::string_view line) {
  const std::size_t name_end = line.find_first_of(";:");
  if (name_end == std::string_view::npos) return std::nullopt;
  bool quoted = false;
  for (std::size_t i = name_end; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return ContentLine{line.substr(0, name_end), line.substr(i + 1)};
  }
  return std::nullopt;
}

void read_property(GenericIcalEvent& e, std::string_view line) {
  const auto content = split_content_line(line);
  if (!content) return;
  const std::string_view name = content->name;
  const std::string_view value = unicode::trim(content->value);
  if (name == "UID") {
    e.uid = value;
  } else if (name == "SUMMARY") {
    e.summary = ical_unescape(value);
  } else if (name == "DESCRIPTION") {
    e.description = ical_unescape(value);
  } else if (name == "DTSTART") {
    e.dtstart = value;
  } else if (name == "DTEND") {
    e.dtend = value;
  } else if (name == "LOCATION") {
    e.location = ical_unescape(value);
  } else if (name == "URL") {
    e.url = value;
  }
}

// A date-time value as a school date-time: UTC values moved to the school zone,
// every other value as written.
std::string local_value(std::string_view value) {
  if (auto local = utc_to_local(value)) return std::move(*local);
  return std::string(value);
}

// ---------------------------------------------------------------------------
// Addresses

constexpr std::string_view kHttps = "https://";

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool host_on_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  const std::string d = ascii::to_lower(domain);
  if (host == d) return true;
  return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The value of the first "key=" item of a query; none when that item's value
// is empty or no item has the key.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
    const std::string_view item = query.substr(pos, end - pos);
    if (item.starts_with(key)) {
      const std::string_view value = item.substr(key.size());
      if (value.empty()) return std::nullopt;
      return value;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

bool ends_candidate(char32_t c) {
  return unicode::is_white_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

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
      default: out.push_back(c);
    }
  }
  return out;
}

std::string attendee_line(std::string_view name) {
  std::string cleaned(name);
  for (char& c : cleaned) {
    if (c == '\r' || c == '\n' || c == '"') c = ' ';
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
// one when the end is not after the start (a night that ends past midnight).
std::string end_value(std::string_view date, std::string_view start, std::string_view end) {
  const std::string from = format_ical_dt(date, start);
  std::string to = format_ical_dt(date, end);
  const std::string_view from_time = std::string_view(from).substr(from.find('T') + 1);
  const std::string_view to_time = std::string_view(to).substr(to.find('T') + 1);
  if (to_time > from_time) return to;
  if (const auto day = read_day(date)) return format_ical_dt(day_text(*day + std::chrono::days{1}), end);
  return format_ical_dt(date, kLastMinuteOfDay);
}

void append_text(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty()) append_line(out, name, value);
}

std::string printable(std::string_view text) {
  std::string out;
  append_printable(out, text);
  return out;
}

}  // namespace

FeedWriter::FeedWriter(std::string_view uid_domain, std::chrono::sys_seconds stamp)
    : uid_domain_(printable(uid_domain)), stamp_(utc_stamp(stamp)) {
  out_.append(kCalendarStart);
}

void FeedWriter::add(const EventView& e) {
  if (e.date.empty() || e.start.empty()) return;
  // The UID is written unescaped, so it keeps only printable characters: a
  // line break in an id could otherwise add properties to the feed.
  const std::string id = printable(e.id);
  const std::string date = printable(e.date);
  const std::string dtstart = format_ical_dt(e.date, e.start);
  const std::string dtend = e.end.empty() ? computed_end(e.date, e.start) : end_value(e.date, e.start, e.end);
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
  append_text(out_, "SUMMARY:", ical_escape(e.title));
  append_text(out_, "LOCATION:", ical_escape(e.location));
  append_text(out_, "DESCRIPTION:", description_of(e));
  for (const auto& t : e.teachers) out_.append(attendee_line(t));
  out_.append("END:VEVENT\r\n");
}

std::string FeedWriter::finish() && {
  out_.append("END:VCALENDAR\r\n");
  return std::move(out_);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Reader

std::vector<GenericIcalEvent> parse_generic_ical(std::string_view text) {
  const std::string unfolded = unfold(text);
  const std::string_view all = unfolded;
  std::vector<GenericIcalEvent> events;
  std::optional<GenericIcalEvent> open;
  std::size_t nested = 0;  // components open inside the event; their lines are not the event's
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = unicode::trim_end(all.substr(pos, end - pos));
    pos = end + 1;

    if (line == "BEGIN:VEVENT") {
      open.emplace();
      nested = 0;
    } else if (line == "END:VEVENT") {
      if (open && !open->summary.empty() && !open->dtstart.empty()) events.push_back(std::move(*open));
      open.reset();
    } else if (!open) {
      continue;
    } else if (line.starts_with("BEGIN:")) {
      ++nested;  // an alarm or any other component inside the event
    } else if (nested > 0) {
      if (line.starts_with("END:")) --nested;
    } else {
      read_property(*open, line);
    }
  }
  return events;
}

std::string ical_unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      const char n = value[i + 1];
      if (n == '\\' || n == ';' || n == ',') {
        out.push_back(n);
        ++i;
        continue;
      }
      if (n == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> ical_date(std::string_view value) {
  const std::string local = local_value(value);
  const std::size_t t = local.find('T');
  if (t == std::string::npos) return std::nullopt;
  return local.substr(0, t);
}

std::optional<std::string> ical_time_to_hms(std::string_view value) {
  const std::string local = local_value(value);
  const std::size_t t = local.find('T');
  if (t == std::string::npos) return std::nullopt;
  const std::string_view clock = std::string_view(local).substr(t + 1);
  if (clock.size() < 4) return std::nullopt;
  const bool has_seconds = clock.size() >= 6;
  for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{6}}) {
    if (cut == 6 && !has_seconds) break;
    if (!unicode::is_char_boundary(clock, cut)) return std::nullopt;
  }
  std::string out;
  out.reserve(8);
  out.append(clock.substr(0, 2));
  out.push_back(':');
  out.append(clock.substr(2, 2));
  out.push_back(':');
  out.append(has_seconds ? clock.substr(4, 2) : std::string_view("00"));
  return out;
}

// ---------------------------------------------------------------------------
// Feed addresses

std::string feed_domain(std::string_view address_or_host) {
  std::string_view s = unicode::trim(address_or_host);
  while (s.starts_with("https://")) s.remove_prefix(8);
  while (s.starts_with("http://")) s.remove_prefix(7);
  s = s.substr(0, s.find_first_of(":/"));
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string host = ascii::to_lower(s);
  const std::size_t first_dot = host.find('.');
  if (first_dot != std::string::npos && host.find('.', first_dot + 1) != std::string::npos) {
    host.erase(0, first_dot + 1);
  }
  return host;
}

std::optional<std::string> feed_host(std::string_view address) {
  std::string_view s = unicode::trim(address);
  if (!s.starts_with(kHttps)) return std::nullopt;
  s.remove_prefix(kHttps.size());
  const std::string_view authority = s.substr(0, s.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority.substr(0, authority.find(':'));
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  // Only plain DNS names pass: a client would read "a.example\.school" as
  // the host "a.example", which string comparison takes for the school's.
  for (char c : host) {
    if (!is_host_char(c)) return std::nullopt;
  }
  return ascii::to_lower(host);
}

bool feed_is_on_domain(std::string_view address, std::string_view domain) {
  if (domain.empty()) return false;
  const auto host = feed_host(address);
  return host && host_on_domain(*host, domain);
}

std::string bare_login(std::string_view login) {
  const std::string s = replace_all(unicode::trim(login), "%40", "@");
  return ascii::to_lower(std::string_view(s).substr(0, s.find('@')));
}

std::optional<std::string> canonical_feed(std::string_view candidate, std::string_view domain,
                                          std::string_view student_bare_login) {
  const std::string address = replace_all(candidate, "&amp;", "&");
  const std::size_t q = address.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string_view before = std::string_view(address).substr(0, q);
  const std::string_view query = std::string_view(address).substr(q + 1);
  if (before.find("passcal") == std::string_view::npos) return std::nullopt;
  const auto host = feed_host(address);
  if (!host || !host_on_domain(*host, domain)) return std::nullopt;
  const auto login = query_value(query, "login=");
  const auto check = query_value(query, "check=");
  if (!login || !check) return std::nullopt;
  if (bare_login(*login) != student_bare_login) return std::nullopt;

  std::string out;
  out.reserve(kHttps.size() + host->size() + login->size() + check->size() + 40);
  out.append(kHttps);
  out.append(*host);
  out.append("/passcal/getics?login=");
  out.append(*login);
  out.append("&check=");
  out.append(*check);
  return out;
}

std::optional<std::string> ics_address_in(std::string_view page_html, std::string_view domain,
                                          std::string_view login) {
  const std::string student = bare_login(login);
  if (student.empty()) return std::nullopt;
  std::size_t pos = page_html.find("http");
  while (pos != std::string_view::npos) {
    std::size_t end = pos;
    while (end < page_html.size()) {
      std::size_t i = end;
      if (ends_candidate(unicode::next(page_html, i))) break;
      end = i;
    }
    if (auto feed = canonical_feed(page_html.substr(pos, end - pos), domain, student)) return feed;
    pos = page_html.find("http", pos + 4);
  }
  return std::nullopt;
}

}  // namespace velk_core::ical
