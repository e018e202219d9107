/*
 * Builds the year statistics of one session from what the caches hold. The feed map comes first,
 * since it selects the cache keys and later personalises the events; these come from the cached
 * year, or from the cached weeks when that year is empty. UE codes are then resolved with the
 * student's sheet and the title pairings before the response is computed. On the way a scan or a
 * teacher backfill may be started detached, so its results can serve a later request while this
 * one answers with what is already cached.
 */
#include "src/schedule/stats_year.hpp"

#include <iterator>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <date/date.h>

#include "src/schedule/teacher_backfill.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/year_scan.hpp"
#include "src/schedule/week.hpp"

namespace velk::schedule::stats_year {

namespace asio = boost::asio;
using velk_core::emargement::StudentSheet;
using velk_core::emargement::header::SheetUe;
using velk_core::models::AgendaEvent;
using Events = std::vector<AgendaEvent>;

namespace {

std::string week_text(date::sys_days day) { return date::format("%Y%m%d", day); }

// The weekday difference wraps into 0 to 6 days, so a Monday stays where it is and a Sunday goes
// back six days, never forward.
date::sys_days monday_of(date::sys_days day) { return day - (date::weekday(day) - date::Monday); }

// Starts the year scan for an empty year, the backfill when more than a
// third of the events lack an end; detached, nothing is awaited.
asio::awaitable<void> kick_scan(const Handles& handles, const StatsServices& services,
                                const UserSession& session, const Events& year) {
  auto executor = co_await asio::this_coro::executor;
  if (year.empty()) {
    // The callbacks set in StatsServices::of take handles and session by value, so the detached
    // run holds its own copies and not this function's references.
    if (services.scan_year) asio::co_spawn(executor, services.scan_year(handles, session), asio::detached);
    co_return;
  }
  std::size_t without_end = 0;
  for (const auto& e : year) without_end += e.end.empty() ? 1 : 0;
  // Multiplying avoids a rounded third: of 9 events, 3 without an end give 9 > 9 and start
  // nothing, while 4 give 12 > 9 and start the backfill.
  if (3 * without_end > year.size() && services.backfill_year) {
    asio::co_spawn(executor, services.backfill_year(handles, session), asio::detached);
  }
}

// The cached weeks of the academic year so far, in week order.
asio::awaitable<Events> week_caches(const Handles& handles, const StatsServices& services,
                                    const UserSession& session, bool personal) {
  const std::string today = services.today ? services.today() : local_today();
  Events events;
  for (const auto& week : cached_weeks_span(today)) {
    auto reading = handles.cache.get<Events>(week_cache_key(session, week, personal));
    std::optional<Events> cached = co_await std::move(reading);
    // A week that is not cached is skipped without a trace, so the result may have gaps.
    if (!cached) continue;
    events.insert(events.end(), std::make_move_iterator(cached->begin()), std::make_move_iterator(cached->end()));
  }
  co_return events;
}

// The year's events, the cached year's or else the cached weeks'; starts
// what the year lacks.
asio::awaitable<Events> year_events(const Handles& handles, const StatsServices& services,
                                    const UserSession& session, bool personal) {
  auto year_read = handles.cache.get<Events>(year_cache_key(session.group_id, session.user_id, personal));
  std::optional<Events> cached_year = co_await std::move(year_read);
  Events events = cached_year ? std::move(*cached_year) : Events{};
  // This must see the events before the weeks stand in for them: with cached weeks filled in
  // first, a missing year would no longer look empty and its scan would not start. The await
  // covers only the launch, not the run.
  auto kicking = kick_scan(handles, services, session, events);
  co_await std::move(kicking);
  if (events.empty()) {
    auto weeks_read = week_caches(handles, services, session, personal);
    events = co_await std::move(weeks_read);
  }
  co_return events;
}

// A missing service, a failed lookup and a sheet that is not ready all give none, so the
// statistics go on without it.
asio::awaitable<std::optional<StudentSheet>> ready_sheet(const StatsServices& services, const UserSession& session) {
  if (!services.student_sheet) co_return std::nullopt;
  auto looking = services.student_sheet(session);
  auto lookup = co_await std::move(looking);
  if (lookup && lookup.value().ready()) co_return *lookup.value().sheet();
  co_return std::nullopt;
}

}  // namespace

// Sets the two background runs and the clock; student_sheet and pairings are not assigned here, so
// a caller that wants them sets them itself.
StatsServices StatsServices::of(const context::AppState& state) {
  StatsServices services;
  services.scan_year = [scan = YearScanServices::of(state)](Handles h, UserSession session) {
    return seed_group_codes_from_planning(std::move(h), std::move(session), scan);
  };
  services.backfill_year = [backfill = BackfillServices::of(state)](Handles h, UserSession session) {
    return backfill_year_teachers(std::move(h), std::move(session), backfill);
  };
  services.today = local_today;
  return services;
}

std::vector<std::string> cached_weeks_span(std::string_view today) {
  // Text that is not a date gives no weeks, and the week fallback then yields no events.
  const auto day = velk_core::stats::parse_date(today);
  if (!day) return {};
  // The academic year turns in September: a day in March counts from September of the year before,
  // a day in October from September of its own year.
  const int year = static_cast<int>(day->year()) - (day->month() < date::September ? 1 : 0);
  const date::year_month_day september{date::year{year}, date::September, date::day{1}};
  // The span starts on the Monday of the week holding 1 September, which can fall in August: when
  // the 1st is a Sunday, it starts on 26 August.
  const date::sys_days first = monday_of(september.ok() ? date::sys_days(september) : date::sys_days(*day));
  const date::sys_days last = monday_of(date::sys_days(*day)) + date::days{kWeekCachesAheadDays};
  std::vector<std::string> weeks;
  // The last Monday is included, and both ends are Mondays only as long as kWeekCachesAheadDays is
  // a multiple of seven; otherwise the steps stop at the last Monday before the end.
  for (date::sys_days monday = first; monday <= last; monday += date::days{7}) weeks.push_back(week_text(monday));
  return weeks;
}

asio::awaitable<velk_core::stats::StatsResponse> year_stats(Handles handles, StatsServices services,
                                                 UserSession session) {
  auto feed_read = user_ical_events(handles, session.user_id, session.ical_url);
  const modules::ical::FeedMap feed = co_await std::move(feed_read);
  auto reading = year_events(handles, services, session, !feed.empty());
  Events events = co_await std::move(reading);
  events = personalize_events(std::move(events), feed);

  auto looking = ready_sheet(services, session);
  const std::optional<StudentSheet> sheet = co_await std::move(looking);
  // Without a sheet the UE list is empty, yet pairings are still asked for and the response is
  // still built.
  const std::vector<SheetUe> ues = sheet ? sheet->ue : std::vector<SheetUe>{};
  std::vector<velk_core::emargement::pairing::TitlePairing> pairings;
  if (services.pairings) {
    auto pairing = services.pairings(handles.cache, session.user_id, sheet);
    pairings = co_await std::move(pairing);
  }
  events = velk_core::emargement::pairing::resolve_ue_codes_paired(events, ues, pairings);
  // The events are moved out here, so nothing may read them afterwards.
  co_return velk_core::stats::build_stats_response(std::move(events), ues);
}

}  // namespace velk::schedule::stats_year
