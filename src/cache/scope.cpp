#include "src/cache/scope.hpp"

#include <array>

namespace velk::cache::scope {

namespace {

// Byte-exact prefixes; the lists are tried in this order, so the narrower
// local and per-user prefixes win over the broader shared ones
// ("annuaire_lock" over "annuaire", "ical:dead" over "ical:",
// "events:user:" over "events:").
constexpr std::array<std::string_view, 12> kLocal = {
    "session:", "rl:", "scan:", "annuaire_scan", "annuaire_lock", "bridgerevive",
    "profilelock", "pair:", "handoff:", "sync:", "ical:dead", "signature:"};
constexpr std::array<std::string_view, 14> kPerUser = {
    "syncgrades:", "ical_token:", "grades:", "profile:", "ical_feed:", "ical_user:", "ical:",
    "events:user:", "uecodes:", "sched:", "evown:", "campusvotes:", "campusvoted:", "moodle:"};
constexpr std::array<std::string_view, 11> kShared = {
    "detail:", "rooms", "roomsched:", "roombusycalc:", "ects:", "fpc:",
    "annuaire", "photo_url:", "asso:", "assos:", "events:"};

template <std::size_t N>
bool starts_with_any(std::string_view key, const std::array<std::string_view, N>& prefixes) {
  for (std::string_view p : prefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

CacheScope cache_scope(std::string_view key) noexcept {
  if (key.find("lock") != std::string_view::npos) return CacheScope::Local;
  if (starts_with_any(key, kLocal)) return CacheScope::Local;
  if (starts_with_any(key, kPerUser)) return CacheScope::PerUser;
  if (starts_with_any(key, kShared)) return CacheScope::Shared;
  return CacheScope::Local;
}

}  // namespace velk::cache::scope
