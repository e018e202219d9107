#include "core/emargement/lines.hpp"

#include <algorithm>
#include <tuple>

namespace velk_core::emargement {
namespace {

// Back-to-back events of one course further apart than this are two classes.
constexpr std::int64_t kMaxJoinGapMinutes = 30;

struct Sorted {
  Slot slot;
  bool dated;
};

bool before(const Sorted& a, const Sorted& b) {
  // Absent values order first in std::optional's comparison, which matches
  // the end key; for the start, slots with a start come first instead.
  auto key = [](const Sorted& s) {
    return std::tuple(!s.dated, s.slot.date, !s.slot.start.has_value(), s.slot.start.value_or(0), s.slot.code);
  };
  if (key(a) != key(b)) return key(a) < key(b);
  if (a.slot.teachers != b.slot.teachers) return a.slot.teachers < b.slot.teachers;
  return a.slot.end < b.slot.end;
}

bool joins(const Run& run, const Sorted& s) {
  const Slot& slot = s.slot;
  if (!run.end || !slot.start || !slot.end || !s.dated) return false;
  if (slot.date != run.first.date || run.first.code.empty() || slot.code != run.first.code) return false;
  if (!slot.teachers.empty() && slot.teachers != run.first.teachers) return false;
  return *slot.start - *run.end <= kMaxJoinGapMinutes;
}

std::uint32_t minutes_u32(std::int64_t m) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(m, 0, UINT32_MAX));
}

}  // namespace

Slot make_slot(std::string_view date, std::string_view start, std::string_view end, std::string_view code,
               std::vector<std::string_view> teachers) {
  Slot slot{week::parse_hm(start), std::nullopt, std::move(teachers), date, unicode::trim(code)};
  // An end before the start is the next day's, as the calendar feed writes
  // it: a 22:00-02:00 session lasts four hours. An end equal to the start is
  // a session of no length, on its own day.
  if (auto e = week::parse_hm(end); slot.start && e) slot.end = *e < *slot.start ? *e + week::kMinutesPerDay : *e;
  return slot;
}

std::vector<SheetLine> group_slots(std::vector<Slot> slots) {
  std::vector<Sorted> sorted;
  sorted.reserve(slots.size());
  for (Slot& s : slots) {
    const bool dated = week::is_sheet_date(s.date);
    sorted.push_back({std::move(s), dated});
  }
  std::stable_sort(sorted.begin(), sorted.end(), before);

  std::vector<Run> runs;
  for (Sorted& s : sorted) {
    if (!runs.empty() && joins(runs.back(), s)) {
      Run& run = runs.back();
      const std::int64_t gap = *s.slot.start - *run.end;
      if (gap > 0) run.pause += gap;
      run.end = std::max(*run.end, *s.slot.end);
      continue;
    }
    const auto end = s.slot.end;
    runs.push_back(Run{std::move(s.slot), end, 0});
  }

  std::vector<SheetLine> lines;
  lines.reserve(runs.size());
  for (const Run& run : runs) lines.push_back(to_line(run));
  return lines;
}

SheetLine to_line(const Run& run) {
  SheetLine line;
  line.date = week::format_date(run.first.date);
  line.code = std::string(run.first.code);
  if (run.first.start) {
    line.start = week::format_hm(*run.first.start);
    if (run.end) {
      line.end = week::format_hm(*run.end);
      line.duration = minutes_u32(*run.end - *run.first.start - run.pause);
    }
  }
  const auto& names = run.first.teachers;
  if (!names.empty()) {
    line.teacher = std::string(names.front());
    if (names.size() > 1) line.teacher += " +" + std::to_string(names.size() - 1);
  }
  line.pause = minutes_u32(run.pause);
  return line;
}

std::pair<std::uint32_t, bool> total_hours(const std::vector<SheetLine>& lines) {
  std::uint32_t total = 0;
  bool partial = false;
  for (const SheetLine& line : lines) {
    if (line.duration)
      total += *line.duration;
    else
      partial = true;
  }
  return {total, partial};
}

std::string format_duration(std::uint32_t minutes) {
  std::string out = std::to_string(minutes / 60) + ":";
  const std::uint32_t rest = minutes % 60;
  if (rest < 10) out += '0';
  out += std::to_string(rest);
  return out;
}

}  // namespace velk_core::emargement
