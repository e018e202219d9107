/*
 * Builds one student's cached academic year from weekly agenda pages.
 * seed_group_codes_from_planning drives it under a per-student claim: it lists the Mondays, loads
 * the feed map, proves or revives the session on the first week, then starts one read_week task
 * per Monday. Those tasks share a read-only WeekRead and a cache counter from which progress is
 * computed. Their events are joined in week order, de-duplicated and stored before the event ids
 * and group codes are recorded. The claim is given up before the teacher backfill starts on its
 * own.
 */
#include "src/schedule/year_scan.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/agenda.hpp"
#include "core/ical.hpp"
#include "src/support/log.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/agenda.hpp"
#include "src/modules/bridge.hpp"
#include "src/schedule/group_codes.hpp"
#include "src/schedule/scan_progress.hpp"
#include "src/schedule/tasks.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/week.hpp"
#include "src/schedule/teacher_backfill.hpp"

namespace velk::schedule {

namespace asio = boost::asio;
using velk::session::UserSession;
using tasks::collect;
using tasks::Delivery;
using tasks::PermitHeld;
using tasks::Permits;
using tasks::start_task;
using velk_core::models::AgendaEvent;

namespace {

constexpr std::string_view kYearScanLog = "velk::schedule::year_scan";
constexpr std::string_view kFeedFailure = "scan: failed to fetch iCal feed, continuing without enrichment: ";

// Subtracting weekdays wraps modulo seven, so the step back is 0 to 6 days and never forward: a
// Wednesday goes back 2 days, a Sunday 6, and a Monday stays put.
std::chrono::sys_days monday_on_or_before(std::chrono::sys_days day) {
  return day - (std::chrono::weekday(day) - std::chrono::Monday);
}

// The feed's times and day for the events it knows, each only when it can
// be read; the scan keeps the agenda's rooms.
void take_feed_times(std::vector<AgendaEvent>& events, const FeedMap& feed) {
  // An empty feed or an unknown id leaves the agenda's own values. Each field is replaced
  // separately, so a feed entry with a readable start but an unreadable end changes the start and
  // day and keeps the agenda's end.
  if (feed.empty()) return;
  for (auto& event : events) {
    const auto found = feed.find(event.id);
    if (found == feed.end()) continue;
    if (auto start = velk_core::ical::ical_time_to_hms(found->second.dtstart)) event.start = std::move(*start);
    if (auto end = velk_core::ical::ical_time_to_hms(found->second.dtend)) event.end = std::move(*end);
    if (auto day = velk_core::ical::ical_date(found->second.dtstart)) event.date = std::move(*day);
  }
}

// What the week tasks of one scan have in common. It is built once after the session probe and
// then held through pointers to const, so concurrent tasks read it without locking; each task's
// pointer keeps it alive until that task ends.
struct WeekRead {
  Handles handles;
  UserSession session;
  std::shared_ptr<const FeedMap> feed;
  std::shared_ptr<Permits> permits;
  context::pass_priority::BackgroundLane lane;
  std::string resource;
  std::string done_key;
  std::uint64_t total = 0;
  ScanClaim claim;
};

// Reads one week and returns its events, or an empty list when the page can't be fetched, so a bad
// week costs only its own events. Both parameters are taken by value because the coroutine
// outlives the loop iteration that starts it.
asio::awaitable<std::vector<AgendaEvent>> read_week(std::shared_ptr<const WeekRead> scan, std::string week) {
  auto acquire = scan->permits->acquire();
  co_await std::move(acquire);
  // Takes charge of the permit just acquired and keeps it to the end of the coroutine, so the turn
  // in the lane, the fetch, the parsing and the progress report all happen while this week
  // occupies one of the places.
  PermitHeld held{scan->permits};
  auto turn = scan->lane.wait_turn();
  co_await std::move(turn);

  std::vector<AgendaEvent> events;
  auto fetch = modules::agenda::fetch_agenda_html(scan->handles.http, scan->handles.config->pass_url, scan->session.auth,
                                                  scan->session.asp_token, week, scan->resource);
  auto page = co_await std::move(fetch);
  if (page) {
    events = velk_core::agenda::parse_agenda_events(*page);
    // This has to come before the de-duplication, whose key contains the day and start that the
    // feed may replace here.
    take_feed_times(events, *scan->feed);
  } else {
    support::log::warn(kYearScanLog, "scan: failed to fetch agenda html for week",
              {{"group_id", scan->session.group_id},
               {"user_id", scan->session.user_id},
               {"week", week},
               {"error", page.error().display()}});
  }

  // Failed weeks are counted too, otherwise progress would stop short of the total. The number is
  // the order of finishing and not the week's position: if the third Monday finishes first, it
  // reports "Semaine 1/…".
  auto count = scan->handles.cache.incr_by(scan->done_key, 1);
  const std::int64_t counted = co_await std::move(count);
  // A count of zero or below becomes 0; casting a negative one straight to unsigned would give a
  // huge week number and percentage.
  const std::uint64_t done = counted > 0 ? static_cast<std::uint64_t>(counted) : 0;
  auto report = scan->claim.report("scan", scan_week_pct(done, scan->total),
                                     "Semaine " + std::to_string(done) + "/" + std::to_string(scan->total));
  co_await std::move(report);
  co_return events;
}

// Without a bridge a lost session stays lost.
asio::awaitable<velk_core::Result<velk::auth::bridge::HandOver, context::models::ApiError>> no_bridge(velk::session::AuthSession) {
  co_return velk_core::err(context::models::ApiError::session_lost());
}

}  // namespace

std::string scan_lock_key(std::string_view group_id, std::string_view user_id) {
  return "scan:lock:" + std::string(group_id) + ":" + std::string(user_id);
}

std::string scan_done_key(std::string_view group_id, std::string_view user_id) {
  return "scan:done:" + std::string(group_id) + ":" + std::string(user_id);
}

// For "20250115", January comes before September, so the year starts in 2024. 1 September 2024 is
// a Sunday, which gives Monday 26 August as the first week. The last is Monday 13 January plus 56
// days, 10 March 2025, making 29 Mondays.
std::optional<std::vector<std::string>> academic_year_weeks(std::string_view today) {
  const auto day = velk_core::agenda::read_day(today);
  if (!day) return std::nullopt;
  using std::chrono::September;
  const std::chrono::year_month_day ymd{*day};
  // A year starts on 1 September: before it, today belongs to last year's.
  const std::chrono::year start_year = ymd.month() >= September ? ymd.year() : ymd.year() - std::chrono::years(1);
  const std::chrono::sys_days first = monday_on_or_before(std::chrono::sys_days{start_year / September / 1});
  const std::chrono::sys_days last = monday_on_or_before(*day) + kWeeksAhead;
  std::vector<std::string> weeks;
  // The upper bound is included. Both ends are Mondays and the step is seven days, so the loop
  // lands exactly on the last week.
  for (std::chrono::sys_days week = first; week <= last; week += std::chrono::days(7)) {
    weeks.push_back(velk_core::agenda::write_day(week));
  }
  return weeks;
}

// An id alone is not enough, since one id may occur at several times: the same id on the same day
// at 09:00 and 14:00 gives two events, while a second 09:00 entry is dropped even if its end or
// room differs.
std::vector<AgendaEvent> dedup_year_events(std::vector<AgendaEvent> events) {
  std::unordered_set<std::string> seen;
  std::vector<AgendaEvent> kept;
  kept.reserve(events.size());
  for (auto& event : events) {
    // The key is built from copies before the event is moved, so the set doesn't depend on the
    // moved-from strings.
    if (!seen.insert(event.id + ":" + event.date + ":" + event.start).second) continue;
    kept.push_back(std::move(event));
  }
  return kept;
}

YearScanServices YearScanServices::of(const context::AppState& state) {
  YearScanServices services;
  services.bridge_setup = modules::agenda::bridge_setup(state);
  services.today = local_today;
  services.record_group_codes = [](Handles h, UserSession session, std::vector<AgendaEvent> events) {
    // The namespace is spelled out because, inside this struct's scope, the bare name would find
    // the std::function member of the same name instead of the free function.
    return velk::schedule::record_group_codes(std::move(h), std::move(session), std::move(events));
  };
  // The backfill's services are built once here and captured, so the callback no longer needs the
  // application state when it runs.
  services.backfill = [backfill = BackfillServices::of(state)](Handles h, UserSession session) {
    return backfill_year_teachers(std::move(h), std::move(session), backfill);
  };
  return services;
}

asio::awaitable<std::optional<UserSession>> probe_and_revive(Handles handles, velk::auth::bridge::BridgeSetup bridge_setup,
                                                             UserSession session, std::string first_week,
                                                             std::string resource) {
  // The session is a parameter and not a capture, so that the retry can run the same read again
  // with the revived record. The week and resource are captured because they stay the same for
  // both attempts.
  velk::auth::bridge::BridgeCall<std::string> call = [client = handles.http, base = handles.config->pass_url, first_week,
                                                resource](UserSession s) {
    return modules::agenda::fetch_agenda_html(client, base, s.auth, s.asp_token, first_week, resource);
  };
  // An empty setup is replaced by one that answers with a lost-session error, so the retry below
  // follows the same path with or without a bridge.
  if (!bridge_setup) bridge_setup = no_bridge;
  // The scan has no session id: the revival takes no lock and rewrites no
  // stored record; the scan goes on with the record it gives back.
  auto reviver = handles.reviver(std::move(bridge_setup));
  const std::string user = session.user_id;
  auto retry = velk::auth::bridge::call_with_bridge_retry<std::string>(reviver, std::string(), session, std::move(call));
  auto read = co_await std::move(retry);
  if (!read) {
    support::log::warn(kYearScanLog, "scan: could not read a first week", {{"user_id", user}, {"error", read.error().error.display()}});
    co_return std::nullopt;
  }
  // The page itself is dropped, as the probe only settles which session works; the first week is
  // read again with the others. Without a revival, the session passed in is returned unchanged.
  if (read->refreshed) co_return std::move(*read->refreshed);
  co_return session;
}

asio::awaitable<void> seed_group_codes_from_planning(Handles handles, UserSession session, YearScanServices services) {
  const std::string group = session.group_id;
  const std::string user = session.user_id;
  const ScanClaim claim{handles.cache, group, user, scan_lock_key(group, user), kScanLockTtlSeconds};

  auto lock = claim.take();
  // A refused claim returns without ending it, because it belongs to the scan already running.
  // Past this point, each early return calls end and the full path calls release, so that a later
  // scan need not wait for the lock to expire.
  if (!co_await std::move(lock)) {
    support::log::info(kYearScanLog, "Year scan already in progress", {{"group_id", group}, {"user_id", user}});
    co_return;
  }
  auto start = claim.report("scan", 1, "Démarrage du scan…");
  co_await std::move(start);

  const auto weeks = academic_year_weeks(services.today ? services.today() : local_today());
  if (!weeks || weeks->empty()) {
    support::log::warn(kYearScanLog, "scan: the local date could not be read, year not scanned",
              {{"group_id", group}, {"user_id", user}});
    auto end = claim.end();
    co_await std::move(end);
    co_return;
  }
  const std::string resource = calendar_name(user);

  // The readers of the year (statistics, backfill, public feed) pick its key
  // from the cached feed map; the scan takes the same map, so it stores the
  // year where they look.
  auto feed_read = user_ical_events(handles, user, session.ical_url, std::string(kFeedFailure));
  FeedMap feed_map = co_await std::move(feed_read);
  const auto feed = std::make_shared<const FeedMap>(std::move(feed_map));
  // Tells whether a feed was available. The same value must go into the year key, the choice of
  // owned ids and the backfill mark key below, or they would refer to different stored years.
  const bool shared = !feed->empty();

  // Done once before the tasks start, so that a lost session is revived a single time instead of
  // by every week at once.
  auto probe = probe_and_revive(handles, services.bridge_setup, session, weeks->front(), resource);
  auto probed = co_await std::move(probe);
  if (!probed) {
    support::log::warn(kYearScanLog, "scan: VAZU session gone and bridge would not come back, year not scanned",
              {{"group_id", group}, {"user_id", user}});
    auto end = claim.end();
    co_await std::move(end);
    co_return;
  }
  const UserSession scanning = std::move(*probed);

  const std::string done_key = scan_done_key(group, user);
  // The counter is kept in the cache and outlives a scan; without this reset, a second scan of 29
  // weeks would begin at "Semaine 30/29".
  auto reset = handles.cache.del(done_key);
  co_await std::move(reset);

  auto ex = co_await asio::this_coro::executor;
  auto read = std::make_shared<const WeekRead>(WeekRead{handles, scanning, feed,
                                                        std::make_shared<Permits>(ex, kWeeksReadAtOnce),
                                                        handles.priority.background_for(user), resource, done_key,
                                                        weeks->size(), claim});
  std::vector<std::shared_ptr<Delivery<std::vector<AgendaEvent>>>> started;
  started.reserve(weeks->size());
  // All the tasks are started at once, and the permits limit how many read at a time. The
  // deliveries are kept in the order of the weeks, which the loop below relies on.
  for (const auto& week : *weeks) started.push_back(start_task(ex, read_week(read, week)));
  // Put together in week order, whatever order they finished in.
  std::vector<AgendaEvent> events;
  for (auto& week : started) {
    auto wait = collect<std::vector<AgendaEvent>>(week);
    auto got = co_await std::move(wait);
    events.insert(events.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }

  // An empty result is not stored, so a scan in which every week failed doesn't overwrite a year
  // already in the cache.
  if (events.empty()) {
    support::log::warn(kYearScanLog, "scan: no events collected after full year scan",
              {{"group_id", group}, {"user_id", user}, {"weeks", std::to_string(weeks->size())}});
    auto end = claim.end();
    co_await std::move(end);
    co_return;
  }
  support::log::info(kYearScanLog, "Year scan for group " + group + ": " + std::to_string(events.size()) + " events across " +
                      std::to_string(weeks->size()) + " weeks");

  events = dedup_year_events(std::move(events));
  // Learner lists are removed before the store, so neither the cached year nor the events passed
  // to the group-code recording carry them.
  for (auto& e : events) e.learners.clear();
  auto store = handles.cache.set(year_cache_key(group, user, shared), events, kYearTtlSeconds);
  co_await std::move(store);

  std::vector<std::string> owned;
  // With a feed, its ids are the student's events, including ones outside the scanned weeks.
  // Without one, the scanned events stand in, and an id may then appear more than once.
  if (shared) {
    for (const auto& [id, _] : *feed) owned.push_back(id);
  } else {
    for (const auto& e : events) owned.push_back(e.id);
  }
  auto own = record_user_events(handles.cache, user, std::move(owned));
  co_await std::move(own);

  auto indexing = claim.report("fiche_index", 35, "Index des fiches UE…");
  co_await std::move(indexing);
  if (services.record_group_codes) {
    auto codes = services.record_group_codes(handles, scanning, events);
    co_await std::move(codes);
  }
  auto indexed = claim.report("fiche_index", 45, "Index prêt");
  co_await std::move(indexed);

  auto unlock = claim.release();
  co_await std::move(unlock);
  // A freshly scanned year is always enriched.
  auto unmark = handles.cache.del(backfill_mark_key(group, user, shared));
  co_await std::move(unmark);
  if (services.backfill) {
    // The scan doesn't wait for the backfill, and the handler discards its exception, so a failure
    // there leaves the stored year and the finished scan as they are.
    asio::co_spawn(ex, services.backfill(handles, scanning), [](std::exception_ptr) {});
  }
}

}  // namespace velk::schedule
