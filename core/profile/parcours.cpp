#include "core/profile/parcours.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "core/numbers.hpp"
#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace velk_core::profile {

std::string current_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  char buf[16];
  if (std::strftime(buf, sizeof buf, "%d/%m/%Y", &local) == 0) return {};
  return buf;
}

}  // namespace velk_core::profile

namespace velk_core::profile::parcours {

namespace {

// The value attribute of a field whose name or id ends in "ProcessNom", taken
// undecoded.
constexpr re::LazyRegex PROCESS_NOM_RE{R"re((?i)ProcessNom"[^>]*value="([^"]*)")re"};

// A "yyyy - level" link, then within 600 characters its "Du dd/mm/yyyy au
// dd/mm/yyyy" period; only white space and tags may separate the two dates.
constexpr re::LazyRegex ROW_RE{
    R"re((?s)>\s*(\d{4})\s*-\s*([A-Za-zÀ-ÿ0-9 ]+?)\s*</a>.{0,600}?Du\s*(\d{2}/\d{2}/\d{4})(?:\s|<[^>]*>)*au\s*(\d{2}/\d{2}/\d{4}))re"};

constexpr std::string_view kEngineerWord = "ingénieur";
constexpr std::string_view kProcessPrefix = "Inscription - ";

// An unsigned number no larger than `max`: ASCII digits after at most one
// '+'. The shared number reader also takes a '-', which a date never has.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '-') return std::nullopt;
  auto value = numbers::parse_u64(text);
  if (!value || *value > max) return std::nullopt;
  return value;
}

std::optional<std::size_t> choose_current(const std::vector<Inscription>& list, std::string_view today_text) {
  const auto today = ymd(today_text);
  if (!today || list.empty()) return std::nullopt;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto start = ymd(list[i].start);
    const auto end = ymd(list[i].end);
    if (start && end && *start <= *today && *today <= *end) return i;
  }
  if (list.size() == 1) return 0;
  // Between two periods (the summer gap), the enrolment that began last is
  // the one under way; the later of equal starts wins.
  std::size_t best = 0;
  Ymd best_start{};
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Ymd start = ymd(list[i].start).value_or(Ymd{});
    if (start >= best_start) {
      best = i;
      best_start = start;
    }
  }
  return best;
}

}  // namespace

std::optional<Ymd> ymd(std::string_view date) {
  std::string_view fields[3];
  std::size_t found = 0;
  for (std::size_t pos = 0; found < 3;) {
    const auto slash = date.find('/', pos);
    fields[found++] = date.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (found < 3) return std::nullopt;
  const auto day = read_unsigned(fields[0], std::numeric_limits<std::uint8_t>::max());
  const auto month = read_unsigned(fields[1], std::numeric_limits<std::uint8_t>::max());
  const auto year = read_unsigned(fields[2], std::numeric_limits<std::uint16_t>::max());
  if (!day || !month || !year) return std::nullopt;
  return Ymd{static_cast<std::uint16_t>(*year), static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
}

std::string formation_name(std::string_view html) {
  for (const auto& c : PROCESS_NOM_RE->captures_all(html)) {
    std::string_view value = c.str(1);
    if (unicode::to_lower(value).find(kEngineerWord) == std::string::npos &&
        value.find(" - ") == std::string_view::npos)
      continue;
    while (value.starts_with(kProcessPrefix)) value.remove_prefix(kProcessPrefix.size());
    return std::string(unicode::trim(value));
  }
  return {};
}

ParcoursReading parse_parcours_at(std::string_view html, std::string_view today) {
  const std::string formation = formation_name(html);
  ParcoursReading out;
  for (const auto& c : ROW_RE->captures_all(html)) {
    // \d is Unicode-aware: four non-ASCII digits match but are no year.
    const auto year = read_unsigned(c.str(1), std::numeric_limits<std::uint16_t>::max());
    const std::string_view level = unicode::trim(c.str(2));
    if (!year || level.empty()) continue;
    out.inscriptions.push_back(Inscription{formation, static_cast<std::uint16_t>(*year), std::string(level),
                                           std::string(c.str(3)), std::string(c.str(4))});
  }
  auto& list = out.inscriptions;
  std::ranges::stable_sort(list, std::ranges::greater{}, &Inscription::year);
  // Only neighbours collapse: the page lists a repeated enrolment twice in a row.
  // std::unique, not the ranges form: clang 14 cannot read the subrange
  // that libstdc++ 12 returns from it.
  const auto dup = std::unique(list.begin(), list.end(), [](const Inscription& a, const Inscription& b) {
    return a.year == b.year && a.level == b.level;
  });
  list.erase(dup, list.end());
  out.current = choose_current(list, today);
  return out;
}

ParcoursReading parse_parcours(std::string_view html) { return parse_parcours_at(html, current_date()); }

}  // namespace velk_core::profile::parcours
