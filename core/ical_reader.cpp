#include "core/ical_reader.hpp"

#include <algorithm>

#include "core/ical_school_time.hpp"
#include "core/unicode.hpp"

namespace velk_core::ical {

std::string unfold_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  bool empty_so_far = true;  // the logical line being joined has no byte yet
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t stop = end;
    if (nl != std::string_view::npos && stop > pos && text[stop - 1] == '\r') --stop;
    const std::string_view line = text.substr(pos, stop - pos);
    if (!first && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      std::string_view rest = line.substr(1);
      // A fold of an empty line starts no logical line with a blank, which
      // a second join would take for a fold of the line before.
      if (empty_so_far) rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      out.append(rest);
      empty_so_far = empty_so_far && rest.empty();
    } else {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
      empty_so_far = line.empty();
    }
    pos = end == text.size() ? end : end + 1;
  }
  return out;
}

namespace {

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

}  // namespace

std::vector<GenericIcalEvent> parse_generic_ical(std::string_view text) {
  const std::string unfolded = unfold_lines(text);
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
      if (n == 'n' || n == 'N') {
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

}  // namespace velk_core::ical
