/*
 * Works through one cached year in a single detached run: it picks the shared or the own keys from
 * the feed, checks the recent mark, takes the lock, primes the agenda, then handles the events
 * without a teacher in batches. The steps of a batch are started together but share one Run, whose
 * single permit makes them work one after another. Their details are merged into the run's copy of
 * the year, which is written back after each batch. Once the intranet session is lost, a flag in
 * Run keeps later steps to the caches and ends the loop. The mark is left after the batches are
 * done with the session still alive, so a broken run can be taken up again.
 */
#include "src/schedule/teacher_backfill.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/agenda.hpp"
#include "src/support/log.hpp"
#include "src/modules/agenda.hpp"
#include "src/schedule/scan_progress.hpp"
#include "src/schedule/tasks.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/week.hpp"
#include "src/schedule/year_scan.hpp"

namespace velk::schedule {

namespace asio = boost::asio;
using velk::session::UserSession;
using tasks::collect;
using tasks::Delivery;
using tasks::PermitHeld;
using tasks::Permits;
using tasks::start_task;
using velk_core::models::AgendaEvent;
using velk_core::models::EventDetail;

namespace {

constexpr std::string_view kTeacherBackfillLog = "velk::schedule::teacher_backfill";
constexpr std::uint64_t kPastDetailTtlSeconds = 15'552'000;
constexpr std::uint64_t kNearDetailTtlSeconds = 43'200;
constexpr std::uint64_t kFarDetailTtlSeconds = 259'200;
constexpr std::chrono::days kFarAhead{15};

// The user id joins the key just for an own year: group "G1" and user "42" give prefix + "G1" when
// shared and prefix + "G1:42" otherwise. Students who share a group's year thereby meet on the
// same mark and the same lock.
std::string family_key(std::string_view prefix, std::string_view group_id, std::string_view user_id, bool shared) {
  std::string key = std::string(prefix) + std::string(group_id);
  if (!shared) key += ":" + std::string(user_id);
  return key;
}

// Suspends the coroutine, not its thread, so other work on the executor goes on during the pause.
asio::awaitable<void> timer_pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

// What one run shares with its per-event steps.
struct Run {
  // Held by value, since the steps reach the Run through a shared pointer and may not refer to the
  // caller's frame.
  Handles handles;
  UserSession session;
  BackfillServices services;
  std::string calendar;
  std::shared_ptr<Permits> permits;
  // Set by a step or by the re-priming and not cleared again during the run.
  std::atomic<bool> session_gone{false};
  std::atomic<std::uint64_t> empty_fetches{0};
};

// Copied out of the event, because the run merges into the year while later steps of the same
// batch are still at work.
struct Target {
  std::string id;
  std::string date;
  std::uint64_t year_ttl = 0;
};

// One event's detail: the backfill's own copy, a shared copy that names
// learners, or the intranet after the pause. The permit is held throughout,
// so the run's detail reads are at least one pause apart.
asio::awaitable<std::optional<EventDetail>> fill_one(std::shared_ptr<Run> run, Target target) {
  // The permit must be had before PermitHeld exists: its destructor gives one back on whichever
  // exit is taken.
  auto acquire = run->permits->acquire();
  co_await std::move(acquire);
  PermitHeld held{run->permits};
  const cache::Cache& cache = run->handles.cache;
  const std::string year_key = year_detail_key(target.id, target.date);

  // An own copy ends the step even when it names nobody; this is what spares a known empty page
  // another read while the copy lasts.
  auto own_read = cache.get<EventDetail>(year_key);
  if (auto own = co_await std::move(own_read)) co_return std::move(*own);
  auto shared_read = cache.get<EventDetail>(detail_key(target.id, target.date));
  if (auto shared = co_await std::move(shared_read); shared && !shared->learners.empty()) {
    auto keep = cache.set(year_key, *shared, target.year_ttl);
    co_await std::move(keep);
    co_return std::move(*shared);
  }

  // Tested after the caches, so cached details still count once the session is lost, and before
  // the pause, so that 30 remaining steps do not spend 15 seconds waiting for nothing.
  if (run->session_gone.load()) co_return std::nullopt;
  auto pause = run->services.pause(kBackfillPause);
  co_await std::move(pause);
  auto fetch = modules::agenda::fetch_event_detail_checked(run->handles.http, run->handles.config->pass_url,
                                                           run->session.auth, target.id, target.date, run->calendar);
  auto fetched = co_await std::move(fetch);
  if (!fetched) {
    // A lost session is only flagged here, as the run logs it once at its end. After another error
    // the event stays without a teacher and a later run can target it again.
    if (fetched.error().is_session_lost()) {
      run->session_gone.store(true);
    } else {
      support::log::warn(kTeacherBackfillLog, "backfill: failed to fetch event detail",
                {{"event_id", target.id}, {"date", target.date}, {"error", fetched.error().display()}});
    }
    co_return std::nullopt;
  }
  EventDetail& detail = fetched->detail;
  // Learners alone are enough to keep the detail. Both writes read it, so they come before the
  // move that returns it.
  if (!detail.teachers.empty() || !detail.learners.empty()) {
    auto keep_shared = cache.set(detail_key(target.id, target.date), detail, run->handles.config->detail_cache_ttl);
    co_await std::move(keep_shared);
    auto keep_own = cache.set(year_key, detail, target.year_ttl);
    co_await std::move(keep_own);
    co_return std::move(detail);
  }
  run->empty_fetches.fetch_add(1);
  // An answer that was not the detail script says nothing about the event.
  if (fetched->recognised) {
    // Three days instead of the event's own lifetime: a past event would otherwise keep its empty
    // detail for 180 days.
    auto keep = cache.set(year_key, detail, kEmptyDetailTtlSeconds);
    co_await std::move(keep);
  }
  // Returned even without names, since a start, an end or a room in it can still be merged.
  co_return std::move(detail);
}

using Priming = velk_core::Result<std::string, context::models::ApiError>;

// The page text goes unused: the callers look at whether the read failed and whether the session
// was lost. The caller's shared pointer keeps `run` alive during the wait.
asio::awaitable<Priming> prime_agenda(const Run& run) {
  auto fetch = modules::agenda::fetch_agenda_html(run.handles.http, run.handles.config->pass_url, run.session.auth,
                                                  run.session.asp_token, std::nullopt, run.calendar);
  co_return co_await std::move(fetch);
}

}  // namespace

std::string backfill_mark_key(std::string_view group_id, std::string_view user_id, bool shared) {
  return family_key("scan:evedet:recent:", group_id, user_id, shared);
}

std::string backfill_lock_key(std::string_view group_id, std::string_view user_id, bool shared) {
  return family_key("scan:evedet:lock:", group_id, user_id, shared);
}

// The separate prefix lets this copy and the one under detail_key lapse at different times.
std::string year_detail_key(std::string_view event_id, std::string_view day) {
  return std::string(kYearDetailPrefix) + std::string(event_id) + ":" + std::string(day);
}

// The first comparison is strict, so an event of today is not past and gets 12 hours. 14 days
// ahead still gives 12 hours, 15 days ahead gives 3 days.
std::uint64_t year_detail_ttl(std::string_view event_day, std::string_view today) {
  const auto day = velk_core::agenda::read_day(event_day);
  const auto now = velk_core::agenda::read_day(today);
  if (!day || !now) return kNearDetailTtlSeconds;
  if (*day < *now) return kPastDetailTtlSeconds;
  if (*day - *now < kFarAhead) return kNearDetailTtlSeconds;
  return kFarDetailTtlSeconds;
}

// An empty detail field erases nothing. An event at 08:00 in B12 without an end, given a detail of
// 08:30 to 10:00 in C3, becomes 08:30 to 10:00 in B12.
void merge_year_detail(AgendaEvent& event, const EventDetail& detail) {
  if (!detail.teachers.empty()) event.teachers = detail.teachers;
  if (event.location.empty() && !detail.location.empty()) event.location = detail.location;
  if (!detail.start.empty()) event.start = detail.start;
  if (event.end.empty() && !detail.end.empty()) event.end = detail.end;
}

BackfillServices BackfillServices::of(const context::AppState&) {
  BackfillServices services;
  services.today = local_today;
  services.pause = timer_pause;
  return services;
}

asio::awaitable<void> backfill_year_teachers(Handles handles, UserSession session, BackfillServices services) {
  const std::string group = session.group_id;
  const std::string user = session.user_id;
  const cache::Cache cache = handles.cache;

  auto feed_read = user_ical_events(handles, user, session.ical_url);
  const FeedMap feed = co_await std::move(feed_read);
  // An empty feed means an own year. This one answer picks the mark, the lock and the year key, so
  // they cannot disagree.
  const bool shared = !feed.empty();
  const std::string mark_key = backfill_mark_key(group, user, shared);
  const std::string year_key = year_cache_key(group, user, shared);

  const ScanClaim claim{cache, group, user, backfill_lock_key(group, user, shared), kBackfillLockTtlSeconds};

  // The mark comes before the lock, so a recent run ends this one without touching the lock.
  // Without the lock the run leaves at once and releases nothing.
  auto marked = cache.exists(mark_key);
  if (co_await std::move(marked)) co_return;
  auto lock = claim.take();
  if (!co_await std::move(lock)) co_return;

  auto year_read = cache.get<std::vector<AgendaEvent>>(year_key);
  auto stored = co_await std::move(year_read);
  if (!stored) {
    support::log::warn(kTeacherBackfillLog, "backfill: year events cache missing, aborting",
              {{"group_id", group}, {"user_id", user}, {"key", year_key}});
    auto unlock = claim.release();
    co_await std::move(unlock);
    co_return;
  }
  std::vector<AgendaEvent> year = std::move(*stored);

  auto ex = co_await asio::this_coro::executor;
  // Must precede the making of Run, which copies the services: fill_one calls the pause without
  // testing it.
  if (!services.pause) services.pause = timer_pause;
  auto run = std::make_shared<Run>(handles, session, services, calendar_name(user), std::make_shared<Permits>(ex, 1));

  auto first_prime = prime_agenda(*run);
  auto primed = co_await std::move(first_prime);
  if (!primed) {
    if (primed.error().is_session_lost()) {
      support::log::warn(kTeacherBackfillLog, "backfill: VAZU session gone, not starting", {{"group_id", group}, {"user_id", user}});
      auto end = claim.end();
      co_await std::move(end);
      co_return;
    }
    support::log::warn(kTeacherBackfillLog, "backfill: agenda priming failed, continuing anyway",
              {{"group_id", group}, {"error", primed.error().display()}});
  }

  // Positions in `year`, which is not resized from here on. An event without an id or a day cannot
  // be looked up and is passed over.
  std::vector<std::size_t> targets;
  for (std::size_t i = 0; i < year.size(); ++i) {
    const AgendaEvent& e = year[i];
    if (e.teachers.empty() && !e.id.empty() && !e.date.empty()) targets.push_back(i);
  }
  // No mark is written here, so the next call looks at the year again.
  if (targets.empty()) {
    auto unlock = claim.release();
    co_await std::move(unlock);
    co_return;
  }

  const std::uint64_t total = targets.size();
  std::uint64_t done = 0;
  support::log::info(kTeacherBackfillLog, "Eve-Det backfill for group " + group + ": " + std::to_string(total) + " events to enrich");
  const context::pass_priority::BackgroundLane lane = handles.priority.background_for(user);
  // Read once, so that a run crossing midnight judges its events by the same day.
  const std::string today = services.today ? services.today() : local_today();

  // With 95 targets and batches of 40 the ranges are 0 to 39, 40 to 79 and 80 to 94.
  for (std::size_t first = 0; first < targets.size(); first += kBackfillBatchSize) {
    const std::size_t last = std::min(targets.size(), first + kBackfillBatchSize);
    auto turn = lane.wait_turn();
    co_await std::move(turn);

    auto reprime = prime_agenda(*run);
    auto reprimed = co_await std::move(reprime);
    if (!reprimed) {
      // Leaving before the write loses nothing: the previous batch is already stored and this one
      // has not started.
      if (reprimed.error().is_session_lost()) {
        run->session_gone.store(true);
        break;
      }
      support::log::warn(kTeacherBackfillLog, "backfill: agenda re-priming failed mid-run, continuing anyway",
                {{"group_id", group}, {"error", reprimed.error().display()}});
    }

    std::vector<std::shared_ptr<Delivery<std::optional<EventDetail>>>> steps;
    steps.reserve(last - first);
    for (std::size_t t = first; t < last; ++t) {
      const AgendaEvent& e = year[targets[t]];
      steps.push_back(start_task(ex, fill_one(run, Target{e.id, e.date, year_detail_ttl(e.date, today)})));
    }
    // steps[t - first] belongs to targets[t]: in the second batch t = 43 reads step 3. A step that
    // ended abnormally delivers no detail and leaves its event as it was.
    for (std::size_t t = first; t < last; ++t) {
      auto wait = collect<std::optional<EventDetail>>(steps[t - first]);
      auto detail = co_await std::move(wait);
      if (detail) merge_year_detail(year[targets[t]], *detail);
    }

    for (auto& e : year) e.learners.clear();
    // Written before the session flag is tested, so the details a broken batch did gather are
    // kept.
    auto write = cache.set(year_key, year, kYearTtlSeconds);
    co_await std::move(write);
    if (run->session_gone.load()) break;

    done += last - first;
    auto report = claim.report("backfill", backfill_pct(done, total),
                               "Enrichissement " + std::to_string(done) + "/" + std::to_string(total));
    co_await std::move(report);
  }

  const bool gone = run->session_gone.load();
  if (gone) {
    support::log::warn(kTeacherBackfillLog, "backfill: VAZU session gone mid-run, stopping",
              {{"group_id", group},
               {"user_id", user},
               {"done", std::to_string(done)},
               {"total", std::to_string(total)}});
  }
  support::log::info(kTeacherBackfillLog, "Eve-Det backfill complete",
            {{"group_id", group},
             {"user_id", user},
             {"empty_fetches", std::to_string(run->empty_fetches.load())},
             {"total", std::to_string(total)}});
  // Without the mark a later call may start again, and it targets just the events that still lack
  // a teacher.
  if (!gone) {
    auto mark = cache.set(mark_key, true, kBackfillMarkTtlSeconds);
    co_await std::move(mark);
  }
  auto end = claim.end();
  co_await std::move(end);
}

}  // namespace velk::schedule
