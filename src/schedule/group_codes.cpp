/*
 * Collects the codes matched from a group's timetable into one cached set per group. A recording
 * takes the group's time-limited lock, reads the catalogue and then the sheet index through
 * CodeSources, matches the events, adds the codes, renews the set's lifetime and last drops the
 * derived unit list. The overloads funnel into the one that takes shared events. RecordedGroups
 * keeps, under a mutex, this process's view of the locks it took.
 */
#include "src/schedule/group_codes.hpp"

#include <optional>
#include <utility>

#include "core/ue_match.hpp"
#include "src/support/log.hpp"

namespace velk::schedule {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kGroupCodesLog = "velk::schedule::group_codes";

}  // namespace

std::string group_codes_key(std::string_view group_id) { return std::string(kGroupCodesPrefix) + std::string(group_id); }

CodeSources CodeSources::of(const Handles& handles) {
  CodeSources sources;
  // Both lambdas hold their own copies of the client, cache and base address, so the sources stay
  // usable after `handles` is gone.
  sources.catalog = [client = handles.http, cache = handles.cache, base = handles.config->pass_url](
                        session::AuthSession auth, modules::fpc::Lane lane) {
    return modules::fpc::fetch_full_catalog(std::move(auth), client, cache, base, std::move(lane));
  };
  sources.fiche_index = [client = handles.http, cache = handles.cache, base = handles.config->pass_url](
                            session::AuthSession auth, modules::fpc::Lane lane) {
    return modules::fpc::build_fiche_index(std::move(auth), client, cache, base, std::move(lane));
  };
  return sources;
}

bool RecordedGroups::lock_held(const std::string& group) const {
  const auto at = clock_->now();
  std::lock_guard held(mutex_);
  const auto found = held_until_.find(group);
  // The end is exclusive: a lock asked for at second 100 counts as held at 159 and as lapsed at
  // 160.
  return found != held_until_.end() && at < found->second;
}

void RecordedGroups::took_lock(const std::string& group, cache::mem::Instant asked) {
  const auto at = clock_->now();
  std::lock_guard held(mutex_);
  // Reaching the limit triggers a sweep of lapsed entries only; groups still held are kept, so the
  // map may grow past it.
  if (held_until_.size() >= kMostGroups) std::erase_if(held_until_, [&](const auto& g) { return g.second <= at; });
  held_until_.insert_or_assign(group, asked + std::chrono::seconds(kRecordCodesLockSeconds));
}

asio::awaitable<void> record_group_codes(Handles handles, session::UserSession session,
                                         std::vector<velk_core::models::AgendaEvent> events) {
  // Must come before the call below, which moves `handles` away.
  auto sources = CodeSources::of(handles);
  auto record = record_group_codes(std::move(handles), std::move(session), std::move(events), std::move(sources));
  co_await std::move(record);
}

asio::awaitable<void> record_group_codes(Handles handles, session::UserSession session,
                                         std::vector<velk_core::models::AgendaEvent> events, CodeSources sources) {
  auto shared = std::make_shared<const std::vector<velk_core::models::AgendaEvent>>(std::move(events));
  auto record = record_group_codes(std::move(handles), std::move(session), std::move(shared), std::move(sources), nullptr);
  co_await std::move(record);
}

asio::awaitable<void> record_group_codes(Handles handles, session::UserSession session, SharedEvents events,
                                         CodeSources sources, std::shared_ptr<RecordedGroups> recorded) {
  // Refers into the coroutine's own `session`, so that must not be moved from while `group` is in
  // use; the calls below copy its `auth`.
  const std::string& group = session.group_id;
  // Keyed by the group alone: every student of a group feeds the same set,
  // so one of them recording a minute is enough.
  const auto asked = recorded ? recorded->now() : cache::mem::Instant{};
  auto lock = handles.cache.try_lock(std::string(kRecordCodesLockPrefix) + group, kRecordCodesLockSeconds);
  // The lock is already taken, so this week's events are not recorded by this call.
  if (!co_await std::move(lock)) co_return;
  if (recorded) recorded->took_lock(group, asked);

  const modules::fpc::Lane lane = handles.priority.background_for(session.user_id);

  auto catalog_read = sources.catalog(session.auth, lane);
  auto catalog = co_await std::move(catalog_read);
  // Leaving here keeps the lock, so a failed read is not retried for this group until the lock
  // lapses.
  if (!catalog) {
    support::log::warn(kGroupCodesLog, "catalog unavailable, skipping code recording", {{"group_id", group}});
    co_return;
  }
  auto index_read = sources.fiche_index(session.auth, lane);
  auto index = co_await std::move(index_read);
  if (!index) {
    support::log::warn(kGroupCodesLog, "fiche index unavailable, skipping code recording", {{"group_id", group}});
    co_return;
  }

  const auto codes = velk_core::fpc::extract_codes_from_events_with_fiches(*events, *catalog, *index);
  // Without codes, neither the set's lifetime is renewed nor the unit list dropped.
  if (codes.empty()) co_return;

  const std::string key = group_codes_key(group);
  for (const auto& code : codes) {
    auto add = handles.cache.set_add(key, code);
    co_await std::move(add);
  }
  // Comes after the additions, so that a set they have just created gets its lifetime too.
  auto renew = handles.cache.touch(key, kGroupCodesTtlSeconds);
  co_await std::move(renew);
  // New codes make the group's derived unit list stale.
  auto drop = handles.cache.del(std::string(kGroupUeListPrefix) + group);
  co_await std::move(drop);
}

}  // namespace velk::schedule
