// The teaching-unit codes a group's timetable belongs to, gathered in one set
// per group from every week the group's students load. The events are
// matched against the course catalogue and the index of unit sheets; keeping
// that index built and fresh on the way is what lets the teacher backfill
// read it later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/fpc.hpp"
#include "core/models.hpp"
#include "core/result.hpp"
#include "src/session/pass_session.hpp"
#include "src/session/session.hpp"
#include "src/context/models.hpp"
#include "src/cache/mem/clock.hpp"
#include "src/modules/fpc.hpp"
#include "src/schedule/handles.hpp"

namespace velk::schedule {

// At most one recording per group in this window; the lock is never
// released, it lapses.
inline constexpr std::uint64_t kRecordCodesLockSeconds = 60;
// The set lives this long after the last recording that found a code.
inline constexpr std::uint64_t kGroupCodesTtlSeconds = 15'552'000;
inline constexpr std::string_view kRecordCodesLockPrefix = "lock:record_codes:";
inline constexpr std::string_view kGroupCodesPrefix = "fpc:codes:group:";
inline constexpr std::string_view kGroupUeListPrefix = "fpc:ue_list:group:";

// "fpc:codes:group:" + group id.
std::string group_codes_key(std::string_view group_id);

// Where a recording reads the catalogue and the sheet index from.
struct CodeSources {
  using Catalog = velk_core::Result<std::vector<velk_core::fpc::UeListEntry>, context::models::ApiError>;
  using FicheIndex = velk_core::Result<std::vector<velk_core::fpc::FicheMatchDoc>, context::models::ApiError>;
  std::function<boost::asio::awaitable<Catalog>(session::AuthSession, modules::fpc::Lane)> catalog;
  std::function<boost::asio::awaitable<FicheIndex>(session::AuthSession, modules::fpc::Lane)> fiche_index;

  // The catalogue client of the configured intranet, over the handles'
  // client and cache.
  static CodeSources of(const Handles& handles);
};

// The groups whose recording lock this process took, each until the lock
// lapses: a recording of such a group would only find the lock taken, so
// its callers need not start one (nor hand it a week). The lock's lifetime
// is counted on the store's clock from before the lock was asked for, so
// the mark never outlives the lock. Safe from any thread.
class RecordedGroups {
 public:
  // Past this many groups, those whose lock has lapsed are forgotten.
  static constexpr std::size_t kMostGroups = 4096;

  explicit RecordedGroups(std::shared_ptr<const cache::mem::Clock> clock) : clock_(std::move(clock)) {}

  // Whether this process took the group's lock less than the lock's
  // lifetime ago.
  bool lock_held(const std::string& group) const;
  // The group's lock was taken; it was asked for at `asked`, before the
  // store set its lifetime going.
  void took_lock(const std::string& group, cache::mem::Instant asked);
  cache::mem::Instant now() const { return clock_->now(); }

 private:
  std::shared_ptr<const cache::mem::Clock> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, cache::mem::Instant> held_until_;
};

using SharedEvents = std::shared_ptr<const std::vector<velk_core::models::AgendaEvent>>;

// Adds the codes of `events` to the set of the session's group and drops the
// group's derived unit list. Background work: never fails, reports only
// through the log, and gives way to the student's own intranet traffic.
// With `recorded`, a lock taken is noted there.
boost::asio::awaitable<void> record_group_codes(Handles handles, session::UserSession session,
                                                std::vector<velk_core::models::AgendaEvent> events);
boost::asio::awaitable<void> record_group_codes(Handles handles, session::UserSession session,
                                                std::vector<velk_core::models::AgendaEvent> events,
                                                CodeSources sources);
boost::asio::awaitable<void> record_group_codes(Handles handles, session::UserSession session, SharedEvents events,
                                                CodeSources sources, std::shared_ptr<RecordedGroups> recorded);

}  // namespace velk::schedule
