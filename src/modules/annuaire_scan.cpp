/*
 * Answers directory requests from the shared cache when it can, and otherwise reads the intranet,
 * leaving long scans to detached coroutines. A request tries the stored directory, then the
 * partial list of a running first scan, and only then claims the account's slot to search or to
 * open page 1. Two cache locks guard the work: one per directory against duplicate scans, one per
 * user because a session has a single grid. Slots travel by move into the coroutine that does the
 * reading, and their destructors give the locks back. A scan publishes its result before it
 * deletes its progress keys, so readers keep finding one or the other.
 */
#include "src/modules/annuaire_scan.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/annuaire.hpp"
#include "core/numbers.hpp"
#include "src/support/log.hpp"

namespace velk::modules::annuaire {

namespace {

namespace asio = boost::asio;
using session::UserSession;

constexpr std::string_view kAnnuaireScanLog = "velk::modules::annuaire_scan";
constexpr std::string_view kFoundInDirectory = "Résultats trouvés dans l'annuaire.";
constexpr std::string_view kAskedTheIntranet =
    "Résultats demandés directement à VAZU — l'annuaire complet n'est pas encore chargé.";
constexpr std::string_view kBusy =
    "Ton compte VAZU est déjà en train de lire l'annuaire. Cette page se remplit dès qu'il a fini.";

// Copies the lock names out for the scan to renew as it progresses, while the slots themselves
// stay with the coroutine that owns them.
std::vector<std::string> keys_of(const std::vector<ScanSlot>& slots) {
  std::vector<std::string> keys;
  for (const auto& slot : slots) keys.push_back(slot.key());
  return keys;
}

Listing listing(const UserSession& session, std::string mode, std::vector<AnnuaireEntry> entries, bool complete) {
  Listing a;
  a.group_id = session.group_id;
  a.mode = std::move(mode);
  a.entries = std::move(entries);
  a.complete = complete;
  return a;
}

// Owns its arguments, since the request that spawned it may be gone by the time it runs. The slots
// live in this coroutine's frame, so both locks are held until it ends, by the early return as
// well.
asio::awaitable<void> run_refresh(DirectoryServices services, Reader reader, std::string user_id, std::string dir,
                                  std::vector<ScanSlot> slots) {
  const auto lane = services.priority.background_for(user_id);
  // Page 1 is fetched without a lane, so its turn is awaited here; the scan gets the lane itself
  // for the later pages.
  auto turn = lane.wait_turn();
  co_await std::move(turn);
  auto loading = fetch_page1(reader, dir, true);
  auto page1 = co_await std::move(loading);
  // The freshness mark stays: no new refresh of this directory for an hour.
  if (!page1) co_return;
  // Progress goes under the refresh key, which list_directory does not read, so visitors keep
  // getting the previous whole copy until publish replaces it.
  ScanProgress progress{services.cache, refresh_key(dir), keys_of(slots), kProgressSeconds};
  auto scanning = scan_directory(DirectoryScan::from_page1(reader, dir, std::move(*page1)), lane, std::move(progress));
  auto outcome = co_await std::move(scanning);
  auto publishing = publish(services.cache, dir, std::move(outcome));
  co_await std::move(publishing);
  auto dropping = services.cache.del(refresh_key(dir));
  co_await std::move(dropping);
}

asio::awaitable<void> run_first_scan(cache::Cache cache, DirectoryScan scan, context::pass_priority::BackgroundLane lane,
                                     std::vector<ScanSlot> slots) {
  // Copied before the scan is moved away, because the cache keys below still need it.
  const std::string dir = scan.dir;
  // This progress key is the one list_directory reads, so visitors see the list grow while the
  // first scan runs.
  ScanProgress progress{cache, first_scan_key(dir), keys_of(slots), kProgressSeconds};
  auto scanning = scan_directory(std::move(scan), lane, std::move(progress));
  auto outcome = co_await std::move(scanning);
  auto publishing = publish(cache, dir, std::move(outcome));
  co_await std::move(publishing);
  // Deleted only after publishing: the other way round, a request arriving in between would find
  // neither list and start reading the intranet again.
  auto dropping = cache.del(first_scan_key(dir));
  co_await std::move(dropping);
  auto dropping_count = cache.del(page_count_key(dir));
  co_await std::move(dropping_count);
}

// A cold directory without a term: page 1 now, the rest in the background.
asio::awaitable<Outcome<Listing>> open_directory(const DirectoryServices& services, const UserSession& session,
                                                 std::string dir, ScanSlot user_slot) {
  auto loading = fetch_page1(reader_for(services, session), dir, true);
  auto page1 = co_await std::move(loading);
  // On failure the slot is moved into a block of its own and dies there, which queues the lock's
  // deletion before the error is handed back, so a retry need not wait for the lock to expire.
  if (!page1) {
    { ScanSlot released = std::move(user_slot); }
    co_return velk_core::err(std::move(page1).error());
  }
  const std::uint64_t pages = page1->shape.total_pages;
  // A copy, because page1 is moved whole into the background scan further down and the answer
  // needs the entries too.
  std::vector<AnnuaireEntry> entries = page1->entries;
  // With a page count of 0 or 1, page 1 is the whole directory: it is published with 0 pages
  // missed, and no directory slot or background scan is needed.
  if (pages < 2) {
    auto publishing = publish(services.cache, dir, ScanOutcome{entries, 0});
    co_await std::move(publishing);
    co_return listing(session, "directory", std::move(entries), true);
  }
  Listing a = listing(session, "directory", entries, false);
  a.total_pages = pages;
  // Claimed only once there are more pages to read. If it is refused, the caller still gets page
  // 1, and the user slot is released as this coroutine ends.
  auto claiming = ScanSlot::take(services.cache, directory_slot_key(dir), kSlotSeconds);
  auto dir_slot = co_await std::move(claiming);
  if (!dir_slot) {
    // Another scan of this directory runs; its progress answers next time.
    co_return a;
  }
  // Page 1 and the page count are stored before the scan is spawned, so the next request already
  // finds a partial list instead of claiming a slot.
  auto storing = services.cache.set(first_scan_key(dir), entries, kProgressSeconds);
  co_await std::move(storing);
  auto counting = services.cache.set(page_count_key(dir), pages, kProgressSeconds);
  co_await std::move(counting);
  std::vector<ScanSlot> slots;
  slots.push_back(std::move(user_slot));
  slots.push_back(std::move(*dir_slot));
  auto executor = co_await asio::this_coro::executor;
  spawn_scan(services, session, dir, std::move(*page1), std::move(slots), executor);
  co_return a;
}

}  // namespace

// The keys share prefixes but stay distinct: for "134" the whole directory is "annuaire:134" and
// the first scan's partial list "annuaire:134:p1".
std::string directory_key(std::string_view dir) { return "annuaire:" + std::string(dir); }
std::string first_scan_key(std::string_view dir) { return "annuaire:" + std::string(dir) + ":p1"; }
std::string page_count_key(std::string_view dir) { return "annuaire_pages:" + std::string(dir); }
std::string fresh_key(std::string_view dir) { return "annuaire_fresh:" + std::string(dir); }
std::string refresh_key(std::string_view dir) { return "annuaire_refresh:" + std::string(dir); }
std::string directory_slot_key(std::string_view dir) { return "annuaire_lock:" + std::string(dir); }
std::string user_slot_key(std::string_view user_id) { return "annuaire_scan_session:" + std::string(user_id); }

DirectoryServices DirectoryServices::of(const context::AppState& state) {
  return {state.cache, state.http, state.config->addresses.pass_base, state.priority};
}

Reader reader_for(const DirectoryServices& services, const UserSession& session) {
  return {services.http, services.pass_base, session.auth.cookie_header_str()};
}

// Returns nothing when the lock is already held, without waiting for it. The executor is kept
// because a destructor cannot await: release needs it to spawn the deletion.
asio::awaitable<std::optional<ScanSlot>> ScanSlot::take(cache::Cache cache, std::string key, std::uint64_t seconds) {
  auto locking = cache.try_lock(key, seconds);
  const bool taken = co_await std::move(locking);
  if (!taken) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  co_return ScanSlot(std::move(cache), std::move(key), std::move(executor));
}

// A set executor is what marks a slot as owning its lock. Emptying the source's makes its
// destructor do nothing, so the lock is deleted once, by the last holder.
ScanSlot::ScanSlot(ScanSlot&& other) noexcept
    : cache_(other.cache_), key_(std::move(other.key_)), executor_(std::exchange(other.executor_, {})) {}

ScanSlot& ScanSlot::operator=(ScanSlot&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given back first; overwriting its key would leave it in place until
    // it expired.
    release();
    cache_ = other.cache_;
    key_ = std::move(other.key_);
    executor_ = std::exchange(other.executor_, {});
  }
  return *this;
}

ScanSlot::~ScanSlot() { release(); }

void ScanSlot::release() noexcept {
  if (!executor_) return;
  // Emptied before spawning, so a second call does nothing. The deletion runs later on the
  // executor: the key may still exist for a moment after this returns.
  auto executor = std::exchange(executor_, {});
  try {
    asio::co_spawn(executor, cache_.del(std::move(key_)), asio::detached);
  } catch (...) {
    // Nothing to run the deletion on: the key expires by itself.
  }
}

asio::awaitable<bool> session_scan_running(cache::Cache cache, std::string user_id) {
  auto checking = cache.exists(user_slot_key(user_id));
  co_return co_await std::move(checking);
}

// Stores a scan's result unless that would lose data. For example, with 1 page missed, an existing
// copy is kept, but if there is none the incomplete list is stored, being better than nothing. An
// empty result is never stored.
asio::awaitable<void> publish(cache::Cache cache, std::string dir, ScanOutcome outcome) {
  const bool complete = outcome.pages_missed == 0;
  auto checking = cache.exists(directory_key(dir));
  const bool existing = co_await std::move(checking);
  if (outcome.entries.empty()) {
    support::log::warn(kAnnuaireScanLog, "directory scan brought nothing back", {{"dir", dir}});
  } else if (!complete && existing) {
    support::log::error(kAnnuaireScanLog, "incomplete directory scan, keeping the previous copy",
               {{"dir", dir},
                {"pages_missed", std::to_string(outcome.pages_missed)},
                {"entries", std::to_string(outcome.entries.size())}});
  } else {
    auto storing = cache.set(directory_key(dir), outcome.entries, kDirectorySeconds);
    co_await std::move(storing);
  }
  // Written in all three cases, even when nothing was stored, so a failing directory is not
  // scanned again on each request.
  auto marking = cache.set(fresh_key(dir), 1, complete ? kFreshAfterCompleteSeconds : kFreshOtherwiseSeconds);
  co_await std::move(marking);
}

// Returns true only if it started a refresh. A fresh mark or a busy slot gives false, and a
// directory slot already taken is released by its destructor when the user slot is refused.
asio::awaitable<bool> refresh_if_stale(DirectoryServices services, UserSession session, std::string dir) {
  auto checking = services.cache.exists(fresh_key(dir));
  if (co_await std::move(checking)) co_return false;
  auto claiming_dir = ScanSlot::take(services.cache, directory_slot_key(dir), kSlotSeconds);
  auto dir_slot = co_await std::move(claiming_dir);
  if (!dir_slot) co_return false;
  auto claiming_user = ScanSlot::take(services.cache, user_slot_key(session.user_id), kSlotSeconds);
  auto user_slot = co_await std::move(claiming_user);
  if (!user_slot) co_return false;
  // Marked before the scan starts and whatever its outcome: if page 1 fails, this mark is what
  // delays the next attempt. A finished scan overwrites it in publish.
  auto marking = services.cache.set(fresh_key(dir), 1, kFreshOtherwiseSeconds);
  co_await std::move(marking);
  std::vector<ScanSlot> slots;
  slots.push_back(std::move(*dir_slot));
  slots.push_back(std::move(*user_slot));
  auto executor = co_await asio::this_coro::executor;
  auto reader = reader_for(services, session);
  asio::co_spawn(executor, run_refresh(services, std::move(reader), session.user_id, std::move(dir), std::move(slots)),
                 asio::detached);
  co_return true;
}

// Returns at once; the spawned coroutine takes over the slots and keeps both locks until the scan
// has been published.
void spawn_scan(const DirectoryServices& services, const UserSession& session, std::string dir, DirectoryPage1 page1,
                std::vector<ScanSlot> slots, boost::asio::any_io_executor executor) {
  auto scan = DirectoryScan::from_page1(reader_for(services, session), std::move(dir), std::move(page1));
  asio::co_spawn(executor,
                 run_first_scan(services.cache, std::move(scan), services.priority.background_for(session.user_id),
                                std::move(slots)),
                 asio::detached);
}

asio::awaitable<Outcome<Listing>> list_directory(DirectoryServices services, UserSession session, std::string dir,
                                                 std::string term) {
  auto reading_whole = services.cache.get<std::vector<AnnuaireEntry>>(directory_key(dir));
  auto whole = co_await std::move(reading_whole);
  if (whole) {
    // The answer comes from the copy already read; a refresh started here only benefits later
    // requests.
    auto refreshing = refresh_if_stale(services, session, dir);
    const bool started = co_await std::move(refreshing);
    Listing a;
    if (term.empty()) {
      a = listing(session, "directory", std::move(*whole), true);
    } else {
      std::vector<AnnuaireEntry> matching;
      std::ranges::copy_if(*whole, std::back_inserter(matching),
                           [&](const AnnuaireEntry& e) { return velk_core::annuaire::entry_matches(e, term); });
      a = listing(session, "search", std::move(matching), true);
      a.notice = std::string(kFoundInDirectory);
    }
    a.refreshing = started;
    co_return a;
  }

  auto reading_partial = services.cache.get<std::vector<AnnuaireEntry>>(first_scan_key(dir));
  auto partial = co_await std::move(reading_partial);
  if (partial) {
    // The count is a separate key and may be absent; the partial list is then returned without a
    // page total.
    auto counting = services.cache.get_raw(page_count_key(dir));
    const auto count = co_await std::move(counting);
    Listing a = listing(session, "directory", std::move(*partial), false);
    if (count) a.total_pages = velk_core::numbers::parse_u64(*count);
    co_return a;
  }

  // From here on the intranet's grid is used, so the account's slot is required; a second request
  // from the same user gets an empty "busy" listing instead of moving the grid under the first.
  auto claiming = ScanSlot::take(services.cache, user_slot_key(session.user_id), kSlotSeconds);
  auto user_slot = co_await std::move(claiming);
  if (!user_slot) {
    support::log::info(kAnnuaireScanLog, "directory request deferred: this session already has the grid busy",
              {{"user_id", session.user_id}, {"dir", dir}});
    Listing a = listing(session, "busy", {}, false);
    a.notice = std::string(kBusy);
    co_return a;
  }

  if (!term.empty()) {
    // The slot is held for the whole search, as searching moves the session's grid, and released
    // before the result is examined, so success and failure both free it. The matches are not
    // cached.
    auto asking = search_directory(reader_for(services, session), dir, term);
    auto found = co_await std::move(asking);
    { ScanSlot released = std::move(*user_slot); }
    if (!found) co_return velk_core::err(std::move(found).error());
    Listing a = listing(session, "search", std::move(*found), true);
    a.notice = std::string(kAskedTheIntranet);
    co_return a;
  }

  auto opening = open_directory(services, session, dir, std::move(*user_slot));
  co_return co_await std::move(opening);
}

}  // namespace velk::modules::annuaire
