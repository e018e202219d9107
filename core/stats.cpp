#include "core/stats.hpp"

#include <algorithm>
#include <compare>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/numbers.hpp"
#include "core/unicode.hpp"

namespace velk_core::stats {
namespace {

constexpr double kUnknownLengthHours = 1.0;

bool more_hours(double a, double b) { return std::strong_order(a, b) > 0; }

std::string_view strip_group_number(std::string_view text) {
  for (;;) {
    const std::size_t before = text.size();
    text = unicode::trim_end(text);
    while (!text.empty() && text.back() >= '0' && text.back() <= '9') text.remove_suffix(1);
    if (text.size() == before) return text;
  }
}

}  // namespace

std::optional<std::int32_t> minutes(std::string_view time) {
  const auto colon = time.find(':');
  const auto hours = numbers::parse_i32(time.substr(0, colon));
  if (!hours) return std::nullopt;
  std::int64_t mins = 0;
  if (colon != std::string_view::npos) {
    std::string_view rest = time.substr(colon + 1);
    mins = numbers::parse_i32(rest.substr(0, rest.find(':'))).value_or(0);
  }
  // Absurd hours would overflow the 32-bit minute count; they are no time.
  const std::int64_t total = static_cast<std::int64_t>(*hours) * 60 + mins;
  if (total < std::numeric_limits<std::int32_t>::min() || total > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(total);
}

double slot_hours(const EventView& event) {
  const auto start = minutes(event.start);
  const auto end = minutes(event.end);
  if (!start || !end || *start >= *end) return kUnknownLengthHours;
  return static_cast<double>(static_cast<std::int64_t>(*end) - *start) / 60.0;
}

std::string session_kind(std::string_view event_type) {
  const std::string_view trimmed = unicode::trim(event_type);
  const std::string_view base = strip_group_number(trimmed);
  if (base.empty()) return std::string(trimmed);
  const std::string lower = unicode::to_lower(base);
  if (lower == "td") return "TD";
  if (lower == "tp") return "TP";
  if (lower == "projet") return "Projet";
  if (lower == "cours") return "CM";
  return std::string(base);
}

std::vector<KindSlice> kind_slices(const std::vector<EventView>& events) {
  struct Acc {
    std::set<std::string> types;
    double hours = 0.0;
    std::size_t slots = 0;
  };
  std::map<std::string, Acc> by_kind;
  for (const auto& e : events) {
    std::string kind = session_kind(e.event_type);
    if (kind.empty()) continue;
    Acc& acc = by_kind[std::move(kind)];
    acc.types.emplace(unicode::trim(e.event_type));
    acc.hours += slot_hours(e);
    ++acc.slots;
  }
  std::vector<KindSlice> slices;
  slices.reserve(by_kind.size());
  for (auto& [kind, acc] : by_kind) {
    slices.push_back({kind, std::vector<std::string>(acc.types.begin(), acc.types.end()), acc.hours, acc.slots});
  }
  // The map already gives ascending kinds; a stable sort keeps them for equal hours.
  std::stable_sort(slices.begin(), slices.end(),
                   [](const KindSlice& a, const KindSlice& b) { return more_hours(a.hours, b.hours); });
  return slices;
}

std::vector<UeSlice> ue_slices(const std::vector<EventView>& events,
                               const std::vector<emargement::header::SheetUe>& sheet) {
  std::map<std::string, std::string, std::less<>> labels;
  for (const auto& row : sheet) {
    const std::string_view code = unicode::trim(row.code);
    if (code.empty()) continue;
    labels.emplace(std::string(code), std::string(unicode::trim(row.label)));
  }

  // Title slices (false) sort before code slices (true).
  std::map<std::pair<bool, std::string>, UeSlice> by_key;
  for (const auto& e : events) {
    const std::string_view code = unicode::trim(e.ue_code);
    const bool has_code = !code.empty();
    const std::string_view name = has_code ? code : unicode::trim(e.title);
    auto [it, fresh] = by_key.try_emplace({has_code, std::string(name)});
    UeSlice& slice = it->second;
    if (fresh) {
      if (has_code) {
        slice.code = std::string(code);
        if (auto label = labels.find(code); label != labels.end()) slice.label = label->second;
      } else {
        slice.label = std::string(name);
      }
    }
    slice.hours += slot_hours(e);
    ++slice.slots;
  }
  std::vector<UeSlice> slices;
  slices.reserve(by_key.size());
  for (auto& entry : by_key) slices.push_back(std::move(entry.second));
  std::stable_sort(slices.begin(), slices.end(), [](const UeSlice& a, const UeSlice& b) {
    if (more_hours(a.hours, b.hours)) return true;
    if (more_hours(b.hours, a.hours)) return false;
    return a.label < b.label;
  });
  return slices;
}

}  // namespace velk_core::stats
