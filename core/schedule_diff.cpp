/*
 * Compares two lists of timetable events and words the differences in French. Events are first
 * paired between the lists, then each pair or leftover becomes at most one Change, which
 * change_key and describe turn into text by visiting the variant. Dates are parsed strictly, and
 * the text helpers hand unreadable dates or times back instead of failing. Callers fold repeated
 * records with one_snapshot_per_event before comparing, since diff itself treats each element as a
 * separate event.
 */
#include "core/schedule_diff.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::schedule_diff {
namespace {

// Marks a new event without a partner; the largest size_t cannot be an index into the old list.
constexpr std::size_t kUnpaired = static_cast<std::size_t>(-1);

// The standard library has no hash for pairs. The mix is asymmetric, so swapping the two texts
// generally changes the hash.
struct PairKeyHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const std::size_t a = std::hash<std::string_view>{}(k.first);
    const std::size_t b = std::hash<std::string_view>{}(k.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Only the eight-digit form the system writes counts as a date.
std::optional<std::chrono::year_month_day> read_date(std::string_view text) {
  // With eight ASCII digits assured, the fixed offsets below stay in range and the digit
  // arithmetic cannot overflow.
  if (text.size() != 8 || !ascii::is_digits(text)) return std::nullopt;
  auto num = [&](std::size_t from, std::size_t len) {
    unsigned v = 0;
    for (std::size_t i = from; i < from + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(num(0, 4))},
                                        std::chrono::month{num(4, 2)}, std::chrono::day{num(6, 2)}};
  // Refuses well-formed digits that name no real day, such as "20250230".
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string write_date(std::chrono::year_month_day ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// "Maths (B01)", or the bare title when the room is unknown.
std::string name_of(const EventSnapshot& e) {
  if (e.location.empty()) return e.title;
  return e.title + " (" + e.location + ")";
}

// Gathers the call operators of several lambdas in one object, so std::visit selects one by the
// alternative held. An alternative added to Change without a matching lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

// Pairs in two full passes, exact day first. With an id on the 15th and 17th before, and on the
// 17th and 18th now, the 17th pairs with itself and the result is one move, 15th to 18th; pairing
// on the id alone would report two moves. The map keys are views into `old_events`, which outlives
// them.
std::vector<Change> diff(const std::vector<EventSnapshot>& old_events, const std::vector<EventSnapshot>& new_events) {
  // Old events waiting for a partner, by (id, date) and by id, in old order.
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::deque<std::size_t>, PairKeyHash> by_day;
  std::unordered_map<std::string_view, std::deque<std::size_t>> by_id;
  for (std::size_t i = 0; i < old_events.size(); ++i) {
    by_day[{old_events[i].id, old_events[i].date}].push_back(i);
    by_id[old_events[i].id].push_back(i);
  }
  std::vector<bool> old_paired(old_events.size(), false);
  std::vector<std::size_t> partner(new_events.size(), kUnpaired);

  // This pass must finish for all new events before the next begins, or an event that changed day
  // could take the partner of one that stayed.
  for (std::size_t n = 0; n < new_events.size(); ++n) {
    auto it = by_day.find({new_events[n].id, new_events[n].date});
    if (it == by_day.end() || it->second.empty()) continue;
    partner[n] = it->second.front();
    it->second.pop_front();
    old_paired[partner[n]] = true;
  }
  for (std::size_t n = 0; n < new_events.size(); ++n) {
    if (partner[n] != kUnpaired) continue;
    auto it = by_id.find(new_events[n].id);
    if (it == by_id.end()) continue;
    // The first pass removed its pairs from the by_day queues only, so their indices are still
    // here and are dropped when they reach the front.
    auto& queue = it->second;
    while (!queue.empty() && old_paired[queue.front()]) queue.pop_front();
    if (queue.empty()) continue;
    partner[n] = queue.front();
    queue.pop_front();
    old_paired[partner[n]] = true;
  }

  std::vector<Change> changes;
  for (std::size_t n = 0; n < new_events.size(); ++n) {
    const EventSnapshot& now = new_events[n];
    if (partner[n] == kUnpaired) {
      changes.emplace_back(Added{now});
      continue;
    }
    const EventSnapshot& before = old_events[partner[n]];
    // Day and start are tested before the room, so an event that changed both slot and room yields
    // a single Moved; its text carries the new room through name_of.
    if (before.date != now.date || before.start != now.start) {
      changes.emplace_back(Moved{before, now});
    } else if (before.location != now.location) {
      changes.emplace_back(RoomChanged{before, now});
    }
  }
  for (std::size_t o = 0; o < old_events.size(); ++o) {
    if (!old_paired[o]) changes.emplace_back(Removed{old_events[o]});
  }
  return changes;
}

// Snapshots without an id cannot be recognised as repeats, so each of them is kept.
std::vector<EventSnapshot> one_snapshot_per_event(std::vector<EventSnapshot> snapshots) {
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  std::map<Key, std::size_t> kept_at;
  std::vector<EventSnapshot> out;
  out.reserve(snapshots.size());
  for (auto& s : snapshots) {
    if (s.id.empty()) {
      out.push_back(std::move(s));
      continue;
    }
    // The map stores the position the snapshot is about to take in `out`. The key holds copies of
    // the four texts, so moving `s` afterwards leaves it intact.
    const auto [at, fresh] = kept_at.try_emplace(Key{s.id, s.date, s.start, s.end}, out.size());
    if (fresh) {
      out.push_back(std::move(s));
      continue;
    }
    EventSnapshot& first = out[at->second];
    // Only gaps are filled: when two repeats name different rooms, the first one stands.
    if (first.location.empty()) first.location = std::move(s.location);
    if (first.title.empty()) first.title = std::move(s.title);
  }
  return out;
}

// The prefix keeps the kinds of change apart. A move is keyed by its destination alone, as in
// "move:12:20250915:10:00:00:11:30:00", so moves to the same slot from different origins share a
// key.
std::string change_key(const Change& change) {
  return std::visit(Overloaded{
                        [](const Added& c) {
                          const auto& e = c.event;
                          return "add:" + e.id + ":" + e.date + ":" + e.start + ":" + e.location;
                        },
                        [](const Removed& c) { return "rm:" + c.event.id + ":" + c.event.date; },
                        [](const Moved& c) {
                          const auto& e = c.new_event;
                          return "move:" + e.id + ":" + e.date + ":" + e.start + ":" + e.end;
                        },
                        [](const RoomChanged& c) { return "room:" + c.new_event.id + ":" + c.new_event.location; },
                    },
                    change);
}

std::string describe(const Change& change) {
  return std::visit(
      Overloaded{
          [](const Added& c) {
            const auto& e = c.event;
            std::string text =
                "Nouveau cours " + day_label(e.date) + " " + hour_short(e.start) + " : " + e.title;
            if (!e.location.empty()) text += " en " + e.location;
            return text;
          },
          [](const Removed& c) {
            const auto& e = c.event;
            return e.title + " annulé, " + day_label(e.date) + " " + hour_short(e.start);
          },
          [](const Moved& c) {
            const auto& was = c.old_event;
            const auto& now = c.new_event;
            // The old day is named only when it differs. On the same day the text gives one date
            // and both times: "Maths (B01) déplacé lun. 15/09, 10h00 au lieu de 08h30".
            if (was.date != now.date) {
              return name_of(now) + " déplacé au " + day_label(now.date) + " " + hhmm(now.start) + ", au lieu du " +
                     day_label(was.date) + " " + hhmm(was.start);
            }
            return name_of(now) + " déplacé " + day_label(now.date) + ", " + hhmm(now.start) + " au lieu de " +
                   hhmm(was.start);
          },
          [](const RoomChanged& c) {
            const auto& now = c.new_event;
            return now.title + " " + day_label(now.date) + " : salle " + now.location + " au lieu de " +
                   c.old_event.location;
          },
      },
      change);
}

std::string week_key(std::string_view date) {
  const std::string_view trimmed = unicode::trim(date);
  const auto ymd = read_date(trimmed);
  if (!ymd) return std::string(trimmed);
  const std::chrono::sys_days day{*ymd};
  // The ISO encoding runs from 1 for Monday to 7 for Sunday, so this is 0..6. Subtracting on
  // sys_days crosses month ends correctly: Wednesday 20251001 goes back 2 days to 20250929.
  const unsigned since_monday = std::chrono::weekday{day}.iso_encoding() - 1;
  return write_date(std::chrono::year_month_day{day - std::chrono::days{since_monday}});
}

std::string day_label(std::string_view date) {
  static constexpr std::array<std::string_view, 7> kDays = {"lun.", "mar.", "mer.", "jeu.",
                                                            "ven.", "sam.", "dim."};
  const auto ymd = read_date(unicode::trim(date));
  // Trimming serves only the parsing; unreadable text is returned with its blanks.
  if (!ymd) return std::string(date);
  const unsigned iso = std::chrono::weekday{std::chrono::sys_days{*ymd}}.iso_encoding();
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u/%02u", static_cast<unsigned>(ymd->day()), static_cast<unsigned>(ymd->month()));
  return std::string(kDays[iso - 1]) + " " + buf;
}

std::optional<std::pair<std::string_view, std::string_view>> hm(std::string_view time) {
  const auto first = time.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = time.substr(first + 1);
  // Without a second colon, find gives npos and substr keeps the whole rest, so "08:30" and
  // "08:30:00" both yield "08" and "30".
  return std::pair{time.substr(0, first), rest.substr(0, rest.find(':'))};
}

std::string hhmm(std::string_view time) {
  const auto parts = hm(time);
  if (!parts) return std::string(time);
  return std::string(parts->first) + "h" + std::string(parts->second);
}

std::string hour_short(std::string_view time) {
  const auto parts = hm(time);
  if (!parts) return std::string(time);
  // Compares the minutes as text and ignores seconds: "08:00:00" becomes "08h", while "08:05:00"
  // becomes "08h05".
  if (parts->second == "00") return std::string(parts->first) + "h";
  return std::string(parts->first) + "h" + std::string(parts->second);
}

}  // namespace velk_core::schedule_diff
