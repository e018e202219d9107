/*
 * Checks the function that sorts a cache key into a scope by its text alone: kept local, shared
 * between instances, or tied to one user. The table is grouped by the rule that decides, and
 * several keys fit more than one rule, so it also pins down which one wins.
 */
#include "src/cache/scope.hpp"

#include <gtest/gtest.h>

namespace {

using velk::cache::scope::cache_scope;
using velk::cache::scope::CacheScope;

TEST(CacheScope, EveryKeyOfTheSystemGetsItsScope) {
  constexpr auto L = CacheScope::Local;
  constexpr auto S = CacheScope::Shared;
  constexpr auto U = CacheScope::PerUser;
  struct Case {
    const char* key;
    CacheScope scope;
  };
  // "lock" anywhere wins first, even inside a word: "detail:v2:block:7" is local although
  // "detail:v2:" is shared. Narrower prefixes beat wider ones: "ical:dead:1" is local but
  // "ical:dea" is per user, and "events:user:1:2:20240101" is per user but "events:use" is shared.
  // Matching is case-sensitive, and unknown keys stay local, so a new key is not shared until a
  // rule names it.
  const Case cases[] = {
      // anything holding "lock"
      {"scan:lock:1:2", L}, {"scan:evedet:lock:1", L}, {"lock:record_codes:1", L}, {"lock:emarg:files:1", L},
      {"annuaire_lock:1", L}, {"profilelock:1", L}, {"mobileannuaire:lock:1", L},
      {"detail:v2:block:7", L}, {"annuaire:unlock", L},
      // local prefixes
      {"session:1", L}, {"session:ping:1", L}, {"rl:login:1.2.3.4", L}, {"scan:progress:1:2", L},
      {"annuaire_scan_session:1", L}, {"bridgerevive:1", L}, {"pair:t", L}, {"handoff:t", L},
      {"sync:1", L}, {"ical:dead:1", L}, {"signature:trace:1", L}, {"signature:writes:1", L},
      // per-user prefixes
      {"syncgrades:1", U}, {"ical_token:1", U}, {"grades:report:1", U}, {"profile:v5:1", U},
      {"ical_feed:1", U}, {"ical_user:1", U}, {"ical:1", U}, {"ical:dea", U},
      {"events:user:1:2:20240101", U}, {"events:user:year:1:2", U}, {"uecodes:1", U},
      {"sched:snapshot:1:2", U}, {"evown:1", U}, {"campusvotes:1", U}, {"campusvoted:1:2", U},
      {"moodle:1", U},
      // shared prefixes
      {"detail:v2:1:20240101", S}, {"detail:year:1:2", S}, {"rooms", S}, {"rooms:registry", S},
      {"roomsched:1:7", S}, {"roombusycalc:1:7", S}, {"ects:MA101", S}, {"fpc:full_catalog", S},
      {"annuaire", S}, {"annuaire:1:p1", S}, {"annuaire_fresh:1", S}, {"photo_url:1", S},
      {"asso:1", S}, {"assos:all", S}, {"events:1:7", S}, {"events:year:1", S}, {"events:", S},
      {"events:use", S},
      // nothing names them
      {"", L}, {"Detail:v2:1:7", L}, {"EVENTS:1:7", L}, {"Session:1", L}, {"mobileannuaire:1", L},
      {"room", L}, {"roombusy2:1:7", L}, {"syncmeta:1", L}, {"assoc:1", L}, {"hub:ue:1", L},
      {"fiche:1", L}, {"emarg:header:1", L}, {"flight:7", L}, {"done:1", L}, {"push:subs:1", L},
      {"signal:outbox", L}, {"emarg:ue-pairing:writes:1", L},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_scope(c.key), c.scope) << c.key;
}

}  // namespace
