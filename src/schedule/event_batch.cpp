/*
 * Answers event detail requests from a shared cache backed by the intranet, for a batch or a
 * single event, and turns an event's learners into a roster. A batch goes from cache lookups to
 * one lone probe read, which settles the session, and then to parallel reads that share permits
 * and use the session the probe left. Details are cached with their learners and stripped per
 * student only on the way out, so storing has to come before clearing. The roster path works from
 * cached data alone and checks ownership before reading it.
 */
#include "src/schedule/event_batch.hpp"

#include <chrono>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "core/agenda.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/modules/agenda.hpp"
#include "src/modules/annuaire_scan.hpp"
#include "src/modules/gather.hpp"
#include "src/modules/rooms.hpp"
#include "src/support/log.hpp"

namespace velk::schedule {

namespace asio = boost::asio;
using modules::agenda::CheckedDetail;
using modules::annuaire::AnnuaireEntry;

namespace {

constexpr std::string_view kEventBatchLog = "velk::schedule::event_batch";
constexpr std::string_view kNotDetailPage = "the answer was no event detail";

// Takes the cache handle and key by value, so the coroutine frame owns both and the read can be
// gathered or started as a task after the caller's own copies are gone.
template <class T>
asio::awaitable<std::optional<T>> read_cached(cache::Cache cache, std::string key) {
  auto read = cache.get<T>(std::move(key));
  co_return co_await std::move(read);
}

// With what "event detail", id 42 and day 20250310 the line reads "event detail 42/20250310
// failed: " followed by the error.
void warn_failed(std::string_view what, const DetailTarget& target, std::string_view error) {
  velk::support::log::warn(kEventBatchLog, std::string(what) + " " + target.id + "/" + target.day + " failed: " + std::string(error));
}

// What the first intranet read of a batch found out: the detail, the record
// after a revival, or the error to answer with when the session is gone.
// `tried`: the intranet answered for the event, with a detail or with
// another page, so the batch does not read it again.
struct Probe {
  // Empty with `tried` set means another page came back and the event is left out; empty with
  // `tried` unset and no `lost` means a failure that leaves the event to the parallel reads.
  std::optional<EventDetail> detail;
  std::optional<UserSession> refreshed;
  std::optional<context::models::ApiError> lost;
  bool tried = false;
};

// Reads one target alone, reviving a lost bridge once, so that the parallel
// reads after it never meet a lost session that one revival would mend.
asio::awaitable<Probe> probe_batch_session(Handles handles, WeekServices services, std::string session_id,
                                           UserSession session, DetailTarget target, std::string calendar) {
  // The session comes in as a parameter instead of a capture, so a second call after a revival
  // sends the revived credentials. The captures are copied into each read, not moved, which keeps
  // them intact for that call.
  velk::auth::bridge::BridgeCall<CheckedDetail> call = [client = handles.http, base = handles.config->pass_url,
                                                        event = target.id, day = target.day,
                                                        calendar](UserSession s) {
    return modules::agenda::fetch_event_detail_checked(client, base, s.auth, event, day, calendar);
  };
  auto reviver = handles.reviver(services.bridge_setup);
  auto retry = velk::auth::bridge::call_with_bridge_retry<CheckedDetail>(reviver, session_id, std::move(session),
                                                                         std::move(call));
  auto outcome = co_await std::move(retry);
  Probe probe;
  if (!outcome) {
    const auto& failure = outcome.error();
    // Only a failed revival or a lost session ends the batch, since the parallel reads would meet
    // the same session. Any other failure is logged and returned with `tried` false, so this event
    // gets another read.
    if (failure.kind == velk::auth::bridge::BridgeFailure::Kind::Revive || failure.error.is_session_lost()) {
      probe.lost = failure.error;
      co_return probe;
    }
    warn_failed("event detail probe", target, failure.error.display());
    co_return probe;
  }
  // Handed over before the page is judged: a revived session is needed by the later reads even
  // when this event's page was no detail.
  probe.refreshed = std::move(outcome->refreshed);
  probe.tried = true;
  if (!outcome->value.recognised) {
    warn_failed("event detail probe", target, kNotDetailPage);
    co_return probe;
  }
  probe.detail = std::move(outcome->value.detail);
  co_return probe;
}

// The event id inside a detail key: between the prefix and the next colon.
std::string_view id_of_key(std::string_view key) {
  // The result is a view into the caller's key and lives no longer than it. After the prefix,
  // "42:20250310" gives "42"; without a colon, find returns npos and the whole remainder is
  // returned.
  if (key.substr(0, kDetailKeyPrefix.size()) != kDetailKeyPrefix) return {};
  key.remove_prefix(kDetailKeyPrefix.size());
  return key.substr(0, key.find(':'));
}

// The text of an item's member when it is a JSON string; empty otherwise.
std::string text_member(const velk_core::json::Value& item, const char* name) {
  const auto found = item.find(name);
  if (found == item.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::vector<DetailTarget> batch_detail_targets(const std::vector<velk_core::json::Value>& items) {
  std::vector<DetailTarget> targets;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string id = text_member(item, "id");
    std::string day = text_member(item, "date");
    if (!velk_core::agenda::valid_event_id(id) || !velk_core::agenda::valid_event_day(day)) continue;
    std::string key = detail_key(id, day);
    // The set receives a copy, so the key can still be moved into the target below. Items A, B, A
    // give the targets A, B.
    if (!seen.insert(key).second) continue;
    targets.push_back({std::move(key), std::move(id), std::move(day)});
  }
  return targets;
}

asio::awaitable<std::vector<DetailLookup>> split_cached_details(cache::Cache cache, std::vector<DetailTarget> targets) {
  std::vector<asio::awaitable<std::optional<EventDetail>>> reads;
  reads.reserve(targets.size());
  // Each read gets its own copy of the key, which is why the keys can be moved out of the targets
  // once the reads are done.
  for (const auto& t : targets) reads.push_back(read_cached<EventDetail>(cache, t.key));
  auto all = modules::gather(std::move(reads));
  auto found = co_await std::move(all);
  std::vector<DetailLookup> lookups;
  lookups.reserve(targets.size());
  // Pairs by position: result i belongs to target i, so the reads must stay in target order.
  for (std::size_t i = 0; i < targets.size(); ++i) lookups.emplace_back(std::move(targets[i].key), std::move(found[i]));
  co_return lookups;
}

asio::awaitable<FetchedDetail> fetch_details(cache::Cache cache, std::shared_ptr<tasks::Permits> permits,
                                             DetailSource source, DetailTarget target, std::uint64_t ttl) {
  auto acquire = permits->acquire();
  co_await std::move(acquire);
  // Built only after the permit was acquired, and kept until the coroutine ends, so the cache
  // write below also counts against the batch's limit.
  tasks::PermitHeld held{permits};
  auto read = modules::agenda::fetch_event_detail_checked(std::move(source.client), std::move(source.pass_base),
                                                           std::move(source.auth), target.id, target.day,
                                                           std::move(source.calendar));
  auto fetched = co_await std::move(read);
  // A failure becomes an empty result instead of an error, so one unreadable event does not cost
  // the batch its other details.
  if (!fetched) {
    warn_failed("event detail", target, fetched.error().display());
    co_return std::nullopt;
  }
  // Any other page says nothing about the event and must not be shared.
  if (!fetched->recognised) {
    warn_failed("event detail", target, kNotDetailPage);
    co_return std::nullopt;
  }
  // The write is awaited before the key and detail are moved into the result; moving them earlier
  // would store emptied values.
  auto store = cache.set(target.key, fetched->detail, ttl);
  co_await std::move(store);
  co_return std::make_pair(std::move(target.key), std::move(fetched->detail));
}

asio::awaitable<velk_core::Result<std::map<std::string, EventDetail>, context::models::ApiError>> read_event_batch(
    Handles handles, WeekServices services, std::string session_id, UserSession session,
    std::vector<DetailTarget> targets) {
  const std::string calendar = calendar_name(session.user_id);
  const auto ttl = handles.config->detail_cache_ttl;

  // The targets are passed as a copy because the callee moves their keys away, while the loop
  // below still needs the full targets for the misses.
  auto split = split_cached_details(handles.cache, targets);
  std::vector<DetailLookup> lookups = co_await std::move(split);
  std::map<std::string, EventDetail> answer;
  std::vector<DetailTarget> missing;
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    if (lookups[i].second) {
      answer.emplace(std::move(lookups[i].first), std::move(*lookups[i].second));
    } else {
      missing.push_back(std::move(targets[i]));
    }
  }

  const auto started = std::chrono::steady_clock::now();
  // Noted before the probe can empty `missing`, so the timing is logged even when the probe's
  // event was the only miss.
  const bool reads_intranet = !missing.empty();
  if (reads_intranet) {
    // The session is passed as a copy, so the current one stays usable when the probe brings back
    // no refreshed session.
    auto probing = probe_batch_session(handles, services, session_id, session, missing.front(), calendar);
    Probe probe = co_await std::move(probing);
    // A lost session fails the whole batch, including the details already found in the cache.
    if (probe.lost) co_return velk_core::err(std::move(*probe.lost));
    if (probe.refreshed) session = std::move(*probe.refreshed);
    if (probe.detail) {
      auto store = handles.cache.set(missing.front().key, *probe.detail, ttl);
      co_await std::move(store);
      answer.insert_or_assign(missing.front().key, std::move(*probe.detail));
    }
    // With five misses, an answered probe leaves four for the parallel reads; a probe that failed
    // for another reason leaves all five.
    if (probe.tried) missing.erase(missing.begin());
  }

  if (!missing.empty()) {
    auto ex = co_await asio::this_coro::executor;
    auto permits = std::make_shared<tasks::Permits>(ex, kDetailReadsAtOnce);
    // Built after the probe so that it carries the refreshed credentials, if there are any. Each
    // task receives its own copy, as fetch_details moves the fields out.
    const DetailSource source{handles.http, handles.config->pass_url, session.auth, calendar};
    std::vector<std::shared_ptr<tasks::Delivery<FetchedDetail>>> running;
    running.reserve(missing.size());
    // All tasks are started before the first is collected; awaiting each one inside this loop
    // would make the reads run one after another.
    for (auto& target : missing) {
      running.push_back(tasks::start_task(ex, fetch_details(handles.cache, permits, source, std::move(target), ttl)));
    }
    for (auto& delivery : running) {
      auto wait = tasks::collect<FetchedDetail>(delivery);
      FetchedDetail fetched = co_await std::move(wait);
      if (fetched) answer.insert_or_assign(std::move(fetched->first), std::move(fetched->second));
    }
  }
  if (reads_intranet) {
    // Covers the probe, the parallel reads and their cache writes, but not the initial cache
    // lookups.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    velk::support::log::info(kEventBatchLog, "batch: details fetched", {{"elapsed_ms", std::to_string(ms.count())}});
  }

  // Runs over cached and fetched details alike. An entry needs both a room id and a location,
  // since one is the registry's field and the other its value.
  for (const auto& [key, detail] : answer) {
    if (detail.room_id.empty() || detail.location.empty()) continue;
    auto write = handles.cache.hset(std::string(modules::rooms::kRoomRegistryKey), detail.room_id, detail.location);
    co_await std::move(write);
  }

  auto owned_read = handles.cache.set_members(std::string(kOwnedEventsPrefix) + session.user_id);
  const std::vector<std::string> owned_list = co_await std::move(owned_read);
  // The views point into `owned_list`, which must stay alive and unchanged while this set is used.
  const std::unordered_set<std::string_view> owned(owned_list.begin(), owned_list.end());
  // Done on the answer after the cache writes, so the shared entries keep the learners for
  // students who own the event.
  for (auto& [key, detail] : answer) {
    if (!owned.contains(id_of_key(key))) detail.learners.clear();
  }
  co_return std::move(answer);
}

asio::awaitable<velk_core::Result<EventDetailRead, velk::auth::pass_health::PassAnswer>> read_event_detail(
    Handles handles, WeekServices services, std::string session_id, UserSession session, std::string id,
    std::string day) {
  // Looked up first because both the cached and the fetched path need it, and while `session` is
  // still whole; it is moved into the retry further down.
  auto owned_read = handles.cache.set_is_member(std::string(kOwnedEventsPrefix) + session.user_id, id);
  const bool owned = co_await std::move(owned_read);
  const std::string key = detail_key(id, day);
  auto cached_read = handles.cache.get<EventDetail>(key);
  if (auto cached = co_await std::move(cached_read)) {
    if (!owned) cached->learners.clear();
    co_return EventDetailRead{std::move(*cached), true};
  }

  // The calendar name is worked out here, when the lambda is built, because the session is moved
  // away in the retry call below.
  velk::auth::bridge::BridgeCall<CheckedDetail> call = [client = handles.http, base = handles.config->pass_url, event = id,
                                                        date = day,
                                                        calendar = calendar_name(session.user_id)](UserSession s) {
    return modules::agenda::fetch_event_detail_checked(client, base, s.auth, event, date, calendar);
  };
  auto reviver = handles.reviver(services.bridge_setup);
  auto retry = velk::auth::bridge::with_bridge_retry<CheckedDetail>(reviver, std::move(session_id), std::move(session),
                                                                    std::move(call));
  auto fetched = co_await std::move(retry);
  if (!fetched) co_return velk_core::err(fetched.error());
  EventDetail detail = std::move(fetched->value.detail);
  // A page that was no detail answer is shown as an empty detail but never
  // shared as the event's detail.
  if (fetched->value.recognised) {
    // Stored with the learners still in place; clearing them first would empty the shared entry
    // for the event's own students too.
    auto store = handles.cache.set(key, detail, handles.config->detail_cache_ttl);
    co_await std::move(store);
  }
  if (!owned) detail.learners.clear();
  co_return EventDetailRead{std::move(detail), false};
}

// The directory is read in its own task while this coroutine awaits the detail, so the two
// overlap. Inside this function `detail_key` is the parameter, not the function of that name.
asio::awaitable<RosterSources> read_roster_sources(cache::Cache cache, std::string detail_key) {
  auto ex = co_await asio::this_coro::executor;
  auto directory = tasks::start_task(
      ex, read_cached<std::vector<AnnuaireEntry>>(
              cache, modules::annuaire::directory_key(modules::annuaire::kStudentDirectory)));
  auto detail_read = read_cached<EventDetail>(cache, std::move(detail_key));
  RosterSources sources;
  sources.detail = co_await std::move(detail_read);
  auto directory_read = tasks::collect<std::optional<std::vector<AnnuaireEntry>>>(directory);
  sources.directory = co_await std::move(directory_read);
  co_return sources;
}

asio::awaitable<std::optional<EventRoster>> read_event_roster(cache::Cache cache, std::string user_id, std::string id,
                                                              std::string day) {
  auto owned_read = cache.set_is_member(std::string(kOwnedEventsPrefix) + user_id, id);
  // Leaves before the detail or directory is read, so a student who does not own the event learns
  // nothing about whether it is cached.
  if (!co_await std::move(owned_read)) co_return std::nullopt;
  auto read = read_roster_sources(cache, detail_key(id, day));
  RosterSources sources = co_await std::move(read);
  EventRoster roster;
  if (sources.detail) {
    // A named empty list lets both arms of the conditional be lvalues, so a cached directory is
    // passed on without copying it.
    static const std::vector<AnnuaireEntry> kNobody;
    roster.known = true;
    roster.members = velk_core::roster::resolve_roster(sources.detail->learners,
                                                       sources.directory ? *sources.directory : kNobody);
  }
  co_return roster;
}

}  // namespace velk::schedule
