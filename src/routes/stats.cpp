#include "src/routes/stats.hpp"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <date/date.h>

#include "core/emargement/pairing.hpp"
#include "src/context/request_helpers.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/pairing.hpp"
#include "src/schedule/view.hpp"
#include "src/schedule/week.hpp"

namespace velk::routes::stats {

namespace asio = boost::asio;
using velk_core::emargement::StudentSheet;

namespace {

std::string week_text(date::sys_days day) { return date::format("%Y%m%d", day); }

date::sys_days monday_of(date::sys_days day) {
  return day - (date::weekday(day) - date::Monday);
}

}  // namespace

StatsServices StatsServices::of(const context::AppState& state) {
  auto week = schedule::WeekServices::of(state);
  StatsServices services;
  services.scan_year = std::move(week.scan_year);
  services.backfill_year = std::move(week.backfill_year);
  services.today = std::move(week.today);
  services.student_sheet = [](context::AppState s, UserSession session) {
    return emargement::student_sheet(std::move(s), std::move(session));
  };
  return services;
}

std::vector<std::string> cached_weeks_span(std::string_view today) {
  const auto day = schedule::stats::parse_date(today);
  if (!day) return {};
  const int year = static_cast<int>(day->year()) - (day->month() < date::September ? 1 : 0);
  const date::year_month_day september{date::year{year}, date::September, date::day{1}};
  const date::sys_days first = monday_of(september.ok() ? date::sys_days(september) : date::sys_days(*day));
  const date::sys_days last = monday_of(date::sys_days(*day)) + date::days{kWeekCachesAheadDays};
  std::vector<std::string> weeks;
  for (date::sys_days monday = first; monday <= last; monday += date::days{7}) weeks.push_back(week_text(monday));
  return weeks;
}

asio::awaitable<void> kick_scan(context::AppState state, StatsServices services, UserSession session,
                                const std::vector<velk_core::models::AgendaEvent>& year) {
  auto executor = co_await asio::this_coro::executor;
  if (year.empty()) {
    if (services.scan_year) asio::co_spawn(executor, services.scan_year(state, session), asio::detached);
    co_return;
  }
  std::size_t without_end = 0;
  for (const auto& e : year) without_end += e.end.empty() ? 1 : 0;
  if (3 * without_end > year.size() && services.backfill_year) {
    asio::co_spawn(executor, services.backfill_year(state, session), asio::detached);
  }
}

asio::awaitable<std::vector<velk_core::models::AgendaEvent>> week_caches(context::AppState state, StatsServices services, UserSession session,
                                                      bool personal) {
  const std::string today = services.today ? services.today() : schedule::local_today();
  std::vector<velk_core::models::AgendaEvent> events;
  for (const auto& week : cached_weeks_span(today)) {
    auto reading = state.cache.get<std::vector<velk_core::models::AgendaEvent>>(schedule::week_cache_key(session, week, personal));
    std::optional<std::vector<velk_core::models::AgendaEvent>> cached = co_await std::move(reading);
    if (!cached) continue;
    events.insert(events.end(), std::make_move_iterator(cached->begin()), std::make_move_iterator(cached->end()));
  }
  co_return events;
}

asio::awaitable<web::Response> api_stats(context::AppState state, web::Request request, StatsServices services) {
  auto load = context::get_user_session(request.headers, state.sessions);
  std::optional<UserSession> session = co_await std::move(load);
  if (!session) co_return web::status_only(401);

  auto feed_read = schedule::user_ical_events(state, session->user_id, session->ical_url);
  const modules::ical::FeedMap feed = co_await std::move(feed_read);
  const bool personal = !feed.empty();

  auto year_read = state.cache.get<std::vector<velk_core::models::AgendaEvent>>(
      schedule::year_cache_key(session->group_id, session->user_id, personal));
  std::optional<std::vector<velk_core::models::AgendaEvent>> cached_year = co_await std::move(year_read);
  std::vector<velk_core::models::AgendaEvent> events = cached_year ? std::move(*cached_year) : std::vector<velk_core::models::AgendaEvent>{};

  auto kicking = kick_scan(state, services, *session, events);
  co_await std::move(kicking);
  if (events.empty()) {
    auto weeks_read = week_caches(state, services, *session, personal);
    events = co_await std::move(weeks_read);
  }
  events = schedule::personalize_events(std::move(events), feed);

  std::optional<StudentSheet> sheet;
  if (services.student_sheet) {
    auto looking = services.student_sheet(state, *session);
    auto lookup = co_await std::move(looking);
    if (lookup && lookup.value().ready()) sheet = *lookup.value().sheet();
  }
  const std::vector<velk_core::emargement::header::SheetUe> ues = sheet ? sheet->ue : std::vector<velk_core::emargement::header::SheetUe>{};

  auto answering = emargement::pairing::answers(state.cache, session->user_id, sheet);
  const auto answers = co_await std::move(answering);
  const auto pairings = velk_core::emargement::pairing::effective_pairings(answers.own, answers.shared, ues);
  events = velk_core::emargement::pairing::resolve_ue_codes_paired(events, ues, pairings);

  co_return web::json_text(200, schedule::stats::to_json(schedule::stats::build_stats_response(std::move(events), ues)));
}

}  // namespace velk::routes::stats
