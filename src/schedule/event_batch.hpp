// The details of many events at once, for the batch route: every detail
// entry is shared with the single-event route and the week loader. One
// intranet read probes the session first (reviving a lost bridge once), so
// that the parallel reads after it never meet a lost session that one
// revival would mend. Also the sources of an event's roster.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/models.hpp"
#include "core/roster.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/auth/pass_health.hpp"
#include "src/context/models.hpp"
#include "src/http/client.hpp"
#include "src/modules/annuaire.hpp"
#include "src/session/pass_session.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/tasks.hpp"
#include "src/schedule/week.hpp"

namespace velk::schedule {

// One requested event, checked: its detail key, id and day.
struct DetailTarget {
  std::string key;
  std::string id;
  std::string day;
  friend bool operator==(const DetailTarget&, const DetailTarget&) = default;
};

// The valid items ({"id": text, "date": text}) in request order, each key
// once (the first item wins); anything else is dropped without a word.
std::vector<DetailTarget> batch_detail_targets(const std::vector<velk_core::json::Value>& items);

using DetailLookup = std::pair<std::string, std::optional<EventDetail>>;

// Every target's cached detail, all read at once; one result per target, in
// target order. An unreadable value is a miss.
boost::asio::awaitable<std::vector<DetailLookup>> split_cached_details(cache::Cache cache,
                                                                       std::vector<DetailTarget> targets);

using FetchedDetail = std::optional<std::pair<std::string, EventDetail>>;

// Where a batch's reads go and what they send.
struct DetailSource {
  http::Client client;
  std::string pass_base;
  session::AuthSession auth;
  std::string calendar;
};

// One missing detail read from the intranet under the batch's permits and
// stored (still holding the permit) for `ttl` seconds. A failed read, or a
// page that was no detail answer, is logged and gives nothing.
boost::asio::awaitable<FetchedDetail> fetch_details(cache::Cache cache, std::shared_ptr<tasks::Permits> permits,
                                                    DetailSource source, DetailTarget target, std::uint64_t ttl);

// Detail key → detail for the targets: cached ones first, the others read
// from the intranet at most three at a time and stored; a detail that
// cannot be read is left out. Every room id met goes into the room
// registry, and learners are kept only in the student's own events. Fails
// only when the session is lost beyond revival, with the error to answer.
boost::asio::awaitable<velk_core::Result<std::map<std::string, EventDetail>, context::models::ApiError>> read_event_batch(
    Handles handles, WeekServices services, std::string session_id, UserSession session,
    std::vector<DetailTarget> targets);

// One event's detail as the single-event route gives it, and whether it came
// from the cache.
struct EventDetailRead {
  EventDetail detail;
  bool cached = false;
};

// The detail of one event: the shared cached entry, else one intranet read
// (reviving a lost bridge once) stored for the configured time when the page
// was a detail answer. Learners stay only in the student's own events.
// Fails with the answer of an intranet failure.
boost::asio::awaitable<velk_core::Result<EventDetailRead, velk::auth::pass_health::PassAnswer>> read_event_detail(
    Handles handles, WeekServices services, std::string session_id, UserSession session, std::string id,
    std::string day);

// An event's cached detail and the cached student directory, read together.
struct RosterSources {
  std::optional<EventDetail> detail;
  std::optional<std::vector<modules::annuaire::AnnuaireEntry>> directory;
};
boost::asio::awaitable<RosterSources> read_roster_sources(cache::Cache cache, std::string detail_key);

// The roster of one of the student's events: none when the event is not the
// student's; otherwise whether its detail is cached, and its learners matched
// against the student directory (empty when it is not).
struct EventRoster {
  bool known = false;
  std::vector<velk_core::roster::RosterMember> members;
};
boost::asio::awaitable<std::optional<EventRoster>> read_event_roster(cache::Cache cache, std::string user_id,
                                                                     std::string id, std::string day);

}  // namespace velk::schedule
