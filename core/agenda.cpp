/*
 * Turns the intranet's week pages and event detail answers into AgendaEvent and EventDetail
 * records, and tidies lists of such events. A week page is read row by row: the hour label last
 * met gives the start of the images in the coloured cells, and repeated images are then dropped.
 * The functions on lists stand apart from the parsing, but joining an event's consecutive hours
 * needs the labels in the form and order the week parse returns them. A detail answer is first cut
 * out of its JavaScript call and unescaped, then read cell by cell.
 */
#include "core/agenda.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/html.hpp"
#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::agenda {

using models::AgendaEvent;
using models::EventDetail;

namespace {

constexpr html::LazySelector TR_SEL{"tr"};
constexpr html::LazySelector TD_SEL{"td"};
constexpr html::LazySelector IMG_SEL{"img"};
constexpr html::LazySelector B_SEL{"b"};
constexpr html::LazySelector A_SEL{"a"};

// Cell colours of the week grid: the hour labels and the empty slots.
constexpr std::string_view kLabelGrey = "#DDDDDD";
constexpr std::string_view kEmptySlotGrey = "#EDEDED";
constexpr std::string_view kDetailCall = "DetEve(";
constexpr std::string_view kAltPrefix = "Détail : ";
constexpr std::string_view kTitleSeparator = " - ";
constexpr std::string_view kResitType = "Surveillance d'Examen";

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

std::string trimmed_text(const html::Node& node) { return std::string(unicode::trim(node.text())); }

// The single-quoted arguments of a handler call. The intranet writes no
// escapes, so a quote always opens or closes an argument.
std::vector<std::string_view> quoted_arguments(std::string_view call) {
  std::vector<std::string_view> args;
  // `open` is the position after an opening quote, or npos outside an argument.
  // DetEve('123','20250106') gives 123 and 20250106; a last quote that is not closed gives
  // nothing. The arguments are views into `call`.
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < call.size(); ++i) {
    if (call[i] != '\'') continue;
    if (open == std::string_view::npos) {
      open = i + 1;
    } else {
      args.push_back(call.substr(open, i - open));
      open = std::string_view::npos;
    }
  }
  return args;
}

// The "DetEve(...)" call of an image: the first attribute named on… that
// holds one. Pages put it on onclick, but hover handlers carry it too.
std::optional<std::string_view> detail_call(const html::Node& img) {
  for (const auto& [name, value] : img.attrs()) {
    if (name.size() < 2 || name.substr(0, 2) != "on") continue;
    const auto at = value.find(kDetailCall);
    if (at == std::string_view::npos) continue;
    auto call = value.substr(at);
    const auto close = call.find(')');
    // Cut at the first closing parenthesis, so that quoted texts of a statement after the call are
    // not taken for arguments: the last argument is read as the date. A call without one runs to
    // the attribute's end.
    return close == std::string_view::npos ? call : call.substr(0, close + 1);
  }
  return std::nullopt;
}

// The trimmed text of the first "b" below each parent already met: the
// images of one box share their parent, which is searched once for all.
using BoldOfParent = std::unordered_map<const void*, std::string>;

const std::string& bold_below(const html::Node& parent, BoldOfParent& known) {
  // The entry is made empty before the search, so a parent without a "b" is remembered too and not
  // searched again. The keys are node addresses, good only while the parsed document lives.
  auto [at, fresh] = known.try_emplace(parent.raw());
  if (fresh) {
    if (const auto b = parent.select_first(B_SEL)) at->second = trimmed_text(*b);
  }
  return at->second;
}

// "08h30" is the start "08:30:00".
std::string start_of_label(std::string_view label) {
  // An empty label gives ":00", a start beginning with a colon, by which parse_agenda_week knows
  // the sessions met before any hour label.
  std::string start;
  start.reserve(label.size() + 3);
  for (char c : label) start.push_back(c == 'h' ? ':' : c);
  start += ":00";
  return start;
}

std::optional<AgendaEvent> event_of_image(const html::Node& img, std::string_view cell_color, std::string_view label,
                                          BoldOfParent& bold_of_parent) {
  const auto call = detail_call(img);
  if (!call) return std::nullopt;

  AgendaEvent ev;
  const auto args = quoted_arguments(*call);
  // The first argument is the id and the last the date. With one argument alone the date stays
  // empty rather than repeating the id.
  if (!args.empty()) ev.id = std::string(args.front());
  if (args.size() >= 2) ev.date = std::string(args.back());

  std::string_view alt = img.attr("alt").value_or("");
  if (alt.starts_with(kAltPrefix)) alt.remove_prefix(kAltPrefix.size());
  ev.event_type = std::string(alt);

  std::string bold;
  ev.color = std::string(cell_color);
  if (const auto parent = img.parent(); parent && parent->is_element()) {
    bold = bold_below(*parent, bold_of_parent);
    // The colour of the image's own parent wins over that of the cell it was found from.
    if (const auto own = parent->attr("bgcolor")) ev.color = std::string(*own);
  }
  // An image whose parent has no bold text has no title to show, and makes no event.
  if (bold.empty()) return std::nullopt;

  const std::string_view text = bold;
  // Only the first separator splits: "Maths - TD - Groupe 2" has the title "Maths" and the
  // subtitle "TD - Groupe 2".
  if (const auto sep = text.find(kTitleSeparator); sep != std::string_view::npos) {
    ev.title = std::string(unicode::trim(text.substr(0, sep)));
    ev.subtitle = std::string(unicode::trim(text.substr(sep + kTitleSeparator.size())));
  } else {
    ev.title = bold;
  }

  ev.start = start_of_label(label);
  return ev;
}


// The answer's JavaScript string, between the call's opening and its last
// closing: the payload's own onclick handlers contain "');" too.
std::optional<std::string_view> detail_payload(std::string_view body) {
  static constexpr std::string_view kOpen = "parent.MajDet('";
  static constexpr std::string_view kClose = "');";
  const auto open = body.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const auto rest = body.substr(open + kOpen.size());
  const auto close = rest.rfind(kClose);
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

// One pass from left to right; what has been put in is not searched again, so `to` may contain
// `from`. `from` must not be empty, or the search would not move on.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, last)) {
    out.append(text, last, at - last);
    out.append(to);
    last = at + from.size();
  }
  out.append(text, last);
  text = std::move(out);
}

bool has_ascii_digit(std::string_view text) {
  return text.find_first_of("0123456789") != std::string_view::npos;
}

// A time written "HH:MM" at the very end of a label cell ("Début : 08:00").
std::optional<std::string> trailing_time(std::string_view text) {
  // The tail is what follows the last character that is neither a digit nor a colon: "08:00" in
  // "Début : 08:00". A tail such as "8:00" has four characters and is refused; the hour and
  // minutes are not checked for their range.
  const auto from = text.find_last_not_of("0123456789:");
  const auto tail = from == std::string_view::npos ? text : text.substr(from + 1);
  if (tail.size() != 5 || !contains(tail, ":")) return std::nullopt;
  return std::string(tail);
}

void read_room(const html::Document& doc, EventDetail& detail) {
  static constexpr std::string_view kRoomCall = "VisRes(";
  // The first link that both calls VisRes and shows a text gives the room; the others are not
  // looked at.
  for (const auto& a : doc.select(A_SEL)) {
    const std::string_view onclick = a.attr("onclick").value_or("");
    const auto call = onclick.find(kRoomCall);
    if (call == std::string_view::npos) continue;
    auto name = trimmed_text(a);
    if (name.empty()) continue;
    auto arg = onclick.substr(call + kRoomCall.size());
    // std::min turns a search that finds nothing (npos) into the whole length. VisRes('42') and
    // VisRes(42) both give "42"; an argument that does not start with a digit leaves the id empty
    // while the location is still set.
    arg.remove_prefix(std::min(arg.find_first_not_of("'\""), arg.size()));
    detail.room_id = std::string(arg.substr(0, std::min(arg.find_first_not_of("0123456789"), arg.size())));
    detail.location = std::move(name);
    return;
  }
}

std::vector<std::string> link_texts(const html::Node& cell) {
  std::vector<std::string> out;
  for (const auto& a : cell.select(A_SEL)) {
    auto name = trimmed_text(a);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> text_lines(const html::Node& cell) {
  std::vector<std::string> out;
  const std::string text = cell.text();
  std::string_view rest = text;
  while (true) {
    // With no newline left, npos as the length takes all the rest, so a last line without a line
    // end is kept before the loop stops.
    const auto nl = rest.find('\n');
    // Trimming also drops the carriage return of a CRLF line end.
    const auto line = unicode::trim(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Two records of one event: the first takes what it lacks from the other.
void take_what_it_lacks(AgendaEvent& first, AgendaEvent& other) {
  // Texts are moved out of `other`, which is not to be read for them afterwards. The id, date,
  // start and end are left alone: the callers match records on them or set them themselves.
  auto fill = [](std::string& into, std::string& from) {
    if (into.empty()) into = std::move(from);
  };
  fill(first.title, other.title);
  fill(first.subtitle, other.subtitle);
  fill(first.location, other.location);
  fill(first.event_type, other.event_type);
  fill(first.color, other.color);
  fill(first.moodle_url, other.moodle_url);
  fill(first.ue_code, other.ue_code);
  // A list of blank names counts as no teachers, and is replaced as a whole by one with a real
  // name in it.
  if (named_teachers(first.teachers).empty() && !named_teachers(other.teachers).empty()) first.teachers = other.teachers;
  if (first.learners.empty()) first.learners = other.learners;
}

// "HH:MM:SS" an hour later, within the day (the feed puts an end before its
// start on the next day); none for a time that does not read.
std::optional<std::string> an_hour_after(std::string_view start) {
  const auto colon = start.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hours = numbers::parse_u32(start.substr(0, colon));
  const auto minutes = numbers::parse_u32(start.substr(colon + 1, 2));
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  char out[16];
  // The hour wraps at midnight: "23:30:00" gives "00:30:00". The seconds are written as 00
  // whatever the start had.
  std::snprintf(out, sizeof out, "%02u:%02u:00", (*hours + 1) % 24, *minutes);
  return std::string(out);
}

}  // namespace

// Reads YYYYMMDD, blanks around it allowed; none for another length or a character that is not a
// digit.
std::optional<std::chrono::sys_days> read_day(std::string_view text) {
  text = unicode::trim(text);
  if (text.size() != 8) return std::nullopt;
  unsigned digits[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (!ascii::is_digit(text[i])) return std::nullopt;
    digits[i] = static_cast<unsigned>(text[i] - '0');
  }
  const int year = static_cast<int>(digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3]);
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{digits[4] * 10 + digits[5]},
                                        std::chrono::day{digits[6] * 10 + digits[7]}};
  // Eight digits may still be no date: "20250230" is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// The reverse of read_day for the years of four digits, zeros kept in front: 2 April 2025 is
// "20250402".
std::string write_day(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::vector<AgendaEvent> parse_agenda_events(std::string_view page) { return parse_agenda_week(page).events; }

AgendaWeek parse_agenda_week(std::string_view page) {
  const auto doc = html::Document::parse(page);
  AgendaWeek week;
  std::vector<AgendaEvent> events;
  // Kept from row to row: a row without an hour label of its own belongs to the last one read.
  std::string label;
  BoldOfParent bold_of_parent;
  for (const auto& row : doc.select(TR_SEL)) {
    const auto cells = row.select(TD_SEL);
    if (cells.empty()) continue;
    // Only a row's first cell can be its label, and a grey one without an "h" changes nothing.
    if (cells.front().attr("bgcolor") == kLabelGrey) {
      auto text = trimmed_text(cells.front());
      if (contains(text, "h")) {
        label = std::move(text);
        // Stored in the form of the events' starts, since join_consecutive_labels looks one up in
        // the other.
        week.labels.push_back(start_of_label(label));
      }
    }
    for (const auto& cell : cells) {
      const std::string_view color = cell.attr("bgcolor").value_or("");
      // Only a cell with a colour other than the two greys can hold sessions.
      if (color.empty() || color == kEmptySlotGrey || color == kLabelGrey) continue;
      for (const auto& img : cell.select(IMG_SEL)) {
        if (auto ev = event_of_image(img, color, label, bold_of_parent)) events.push_back(std::move(*ev));
      }
    }
  }

  // Nested tables show one image from several rows and cells; sessions met
  // before any hour label have no usable start.
  std::unordered_set<std::string> seen;
  std::vector<AgendaEvent> kept;
  kept.reserve(events.size());
  for (auto& ev : events) {
    if (ev.start.starts_with(':')) continue;
    // The first of each id, date and start is kept. The start is part of the key, so an event
    // shown under several hours still has one record for each, which join_consecutive_labels can
    // join.
    if (!seen.insert(ev.id + ':' + ev.date + ':' + ev.start).second) continue;
    kept.push_back(std::move(ev));
  }
  week.events = std::move(kept);
  return week;
}

// The given day and the six after it: "20250106" keeps the events up to "20250112". A day that
// does not read gives an empty list, and an event whose date does not read is left out.
std::vector<AgendaEvent> week_of(const std::vector<AgendaEvent>& events, std::string_view day) {
  std::vector<AgendaEvent> out;
  const auto first = read_day(day);
  if (!first) return out;
  for (const auto& ev : events) {
    const auto date = read_day(ev.date);
    if (!date) continue;
    // Counted in calendar days, not on the digits: "20250131" to "20250201" is 1.
    const auto offset = (*date - *first).count();
    if (offset >= 0 && offset <= 6) out.push_back(ev);
  }
  return out;
}

// The trimmed names that are not blank, as views into `teachers`: they hold only while its strings
// are neither changed nor freed.
std::vector<std::string_view> named_teachers(const std::vector<std::string>& teachers) {
  std::vector<std::string_view> out;
  for (const auto& name : teachers) {
    const auto t = unicode::trim(name);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

bool is_foreign_resit(const AgendaEvent& event) {
  // Both signs are needed: exactly this type, and "rattrap" in the title or subtitle in any case,
  // as in "Rattrapage". An exam without the word stays.
  if (unicode::trim(event.event_type) != kResitType) return false;
  return contains(unicode::to_lower(event.title + ' ' + event.subtitle), "rattrap");
}

std::vector<AgendaEvent> without_foreign_resits(std::vector<AgendaEvent> events) {
  std::erase_if(events, [](const AgendaEvent& ev) { return is_foreign_resit(ev); });
  return events;
}

// Records with the same id, date, start and end become one, at the place of the first, which takes
// from the later ones only what it lacks. A record without an id cannot be matched and passes
// through as it is.
std::vector<AgendaEvent> one_record_per_event(std::vector<AgendaEvent> events) {
  using Key = std::tuple<std::string_view, std::string_view, std::string_view, std::string_view>;
  std::map<Key, std::size_t> kept_at;
  std::vector<AgendaEvent> out;
  out.reserve(events.size());
  for (auto& ev : events) {
    if (ev.id.empty()) {
      out.push_back(std::move(ev));
      continue;
    }
    // The key views the moved-from record's texts, which stay in `events`.
    const Key key{ev.id, ev.date, ev.start, ev.end};
    const auto [at, fresh] = kept_at.try_emplace(key, out.size());
    if (fresh) {
      // Copied, not moved: the key just put in the map goes on viewing this record's texts in
      // `events`.
      out.push_back(ev);
      continue;
    }
    take_what_it_lacks(out[at->second], ev);
  }
  return out;
}

// Makes one event of the records a page gives for each hour it covers. With the labels 08:00:00,
// 09:00:00 and 10:00:00, an id met on one day at the first two becomes one event from 08:00:00 to
// 10:00:00. The records of an event must come in the order of the labels to be joined.
std::vector<AgendaEvent> join_consecutive_labels(std::vector<AgendaEvent> events,
                                                 const std::vector<std::string>& labels) {
  std::map<std::string_view, std::size_t> label_at;
  // The keys view `labels`, and a label listed twice keeps its first position.
  for (std::size_t i = 0; i < labels.size(); ++i) label_at.try_emplace(labels[i], i);
  struct Run {
    std::size_t head;  // in `out`
    std::size_t first_label;
    std::size_t last_label;
  };
  // The run each (id, day) is in, and every run met, in order.
  std::map<std::pair<std::string, std::string>, std::size_t> open;
  std::vector<Run> runs;
  std::vector<AgendaEvent> out;
  out.reserve(events.size());
  for (auto& ev : events) {
    const auto label = label_at.find(ev.start);
    // No id to match on, an end already known or a start that is not a label: the record passes
    // through unjoined, in its place.
    if (ev.id.empty() || !ev.end.empty() || label == label_at.end()) {
      out.push_back(std::move(ev));
      continue;
    }
    // The key holds copies of the id and date, as the record itself is moved to `out` below.
    const auto [at, fresh] = open.try_emplace({ev.id, ev.date}, runs.size());
    if (!fresh) {
      Run& run = runs[at->second];
      // Only the very next label continues a run; a gap or the same label again starts another, so
      // a morning and an afternoon session of one event stay apart.
      if (label->second == run.last_label + 1) {
        run.last_label = label->second;
        take_what_it_lacks(out[run.head], ev);
        continue;
      }
      // The index the new run gets just below: later records of this event are compared with it,
      // no longer with the old run.
      at->second = runs.size();
    }
    runs.push_back({out.size(), label->second, label->second});
    out.push_back(std::move(ev));
  }
  for (const Run& run : runs) {
    // A run of one label keeps its empty end: one record alone does not tell how long the event
    // lasts.
    if (run.last_label == run.first_label) continue;
    // The event ends where the label after its last one begins. The grid's last label has none
    // after it, so the end is put an hour later, or left empty if the label does not read as a
    // time.
    if (run.last_label + 1 < labels.size()) {
      out[run.head].end = labels[run.last_label + 1];
    } else if (auto end = an_hour_after(labels[run.last_label])) {
      out[run.head].end = std::move(*end);
    }
  }
  return out;
}

// The flag tells whether the answer held the expected call, not whether anything was found in it:
// a payload with no known cell gives an empty detail and true.
std::pair<EventDetail, bool> parse_event_detail_checked(std::string_view body) {
  EventDetail detail;
  const auto payload = detail_payload(body);
  if (!payload) return {std::move(detail), false};

  // The string's escapes, undone in this order; any other backslash stays.
  std::string fragment(*payload);
  replace_all(fragment, "\\/", "/");
  replace_all(fragment, "\\'", "'");
  replace_all(fragment, "\\n", "\n");
  replace_all(fragment, "\\\"", "\"");

  const auto doc = html::Document::parse_fragment(fragment);
  read_room(doc, detail);

  // Every cell is tested as a possible label: the labels are French words
  // ("Formateur", "Apprenant", "Début", "Fin") and their values sit in the
  // next cell.
  std::optional<std::string> start, end;
  const auto cells = doc.select(TD_SEL);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const auto text = trimmed_text(cells[i]);
    const html::Node* next = i + 1 < cells.size() ? &cells[i + 1] : nullptr;
    const bool teacher_label = contains(text, "Formateur");
    // The first teacher label whose next cell gives names wins; one followed by no links leaves
    // the list empty for a later label to fill.
    if (teacher_label && detail.teachers.empty() && next) {
      for (auto& name : link_texts(*next)) {
        if (std::find(detail.teachers.begin(), detail.teachers.end(), name) == detail.teachers.end())
          detail.teachers.push_back(std::move(name));
      }
    }
    if (contains(text, "Apprenant") && detail.learners.empty() && next) {
      detail.learners = link_texts(*next);
      // Learners not written as links are taken from the cell's lines of text.
      if (detail.learners.empty()) detail.learners = text_lines(*next);
    }
    // The times are read from the label's own cell, so a cell without a digit has nothing more to
    // give.
    if (!has_ascii_digit(text)) continue;
    // "but" is the part of "Début" that stays the same with or without its accent. A later cell
    // that also ends in a time replaces the earlier one.
    if (contains(text, "but")) {
      if (auto t = trailing_time(text)) start = std::move(t);
    }
    if (contains(text, "Fin") && !teacher_label) {
      if (auto t = trailing_time(text)) end = std::move(t);
    }
  }

  // Both times give "08:00 - 10:00". An end alone writes no description, but still sets detail.end
  // below.
  if (start && end) {
    detail.description = *start + " - " + *end;
  } else if (start) {
    detail.description = "Debut: " + *start;
  }
  if (start) detail.start = *start + ":00";
  if (end) detail.end = *end + ":00";
  return {std::move(detail), true};
}

namespace {

bool is_id_char(char c) {
  return ascii::is_alnum(c) || c == '-' || c == '_';
}

}  // namespace

// The empty id is refused apart, since all_of is true of an empty range.
bool valid_event_id(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), is_id_char); }

// The form only: "20251399" passes here, while read_day refuses it. Unlike read_day, no blanks are
// allowed around it.
bool valid_event_day(std::string_view day) { return day.size() == 8 && ascii::is_digits(day); }

// The id is judged wholly before the day, so with both wrong the refusal is the id's. An absent
// value is "missing"; one present but empty is "invalid".
Result<EventRef, EventRefRefusal> event_ref(std::optional<std::string> id, std::optional<std::string> day) {
  if (!id) return err(EventRefRefusal::MissingId);
  if (!valid_event_id(*id)) return err(EventRefRefusal::InvalidId);
  if (!day) return err(EventRefRefusal::MissingDay);
  if (!valid_event_day(*day)) return err(EventRefRefusal::InvalidDay);
  return EventRef{std::move(*id), std::move(*day)};
}

}  // namespace velk_core::agenda
