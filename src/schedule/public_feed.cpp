#include "src/schedule/public_feed.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "core/agenda.hpp"
#include "core/json.hpp"
#include "core/numbers.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/modules/agenda.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/schedule/view.hpp"
#include "src/support/log.hpp"

namespace velk::schedule {

namespace asio = boost::asio;
using velk_core::json::Value;

namespace {

constexpr std::string_view kPublicFeedLog = "velk::schedule::public_feed";

asio::awaitable<std::vector<AgendaEvent>> read_year(cache::Cache cache, std::string key) {
  auto read = cache.get<std::vector<AgendaEvent>>(std::move(key));
  co_return (co_await std::move(read)).value_or(std::vector<AgendaEvent>{});
}

// After a revival later requests start from the revived credentials; the
// entry keeps what is left of its lifetime and is not brought back if it
// went meanwhile (revoked).
asio::awaitable<void> remember_revived_snapshot(cache::Cache cache, std::string token, UserSession revived) {
  const auto snapshot = modules::ical::FeedTokenSnapshot::of(revived);
  auto rewrite = cache.set_existing(std::string(modules::ical::kFeedTokenPrefix) + token, snapshot);
  co_await std::move(rewrite);
}

}  // namespace

std::optional<std::vector<std::string>> feed_window(std::string_view today) {
  if (today.size() != 8) return std::nullopt;
  const auto y = velk_core::numbers::parse_u32(today.substr(0, 4));
  const auto m = velk_core::numbers::parse_u32(today.substr(4, 2));
  const auto d = velk_core::numbers::parse_u32(today.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(*y)), std::chrono::month(*m),
                                        std::chrono::day(*d)};
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_days day{ymd};
  const std::chrono::sys_days monday = day - (std::chrono::weekday(day) - std::chrono::Monday);
  std::vector<std::string> mondays;
  for (std::size_t i = 0; i < kFeedWeeks; ++i) {
    mondays.push_back(velk_core::agenda::write_day(monday + std::chrono::days(7 * i)));
  }
  return mondays;
}

asio::awaitable<void> fill_teachers_from_cache(cache::Cache cache, std::string year_key,
                                               std::vector<AgendaEvent>& events,
                                               std::optional<std::vector<AgendaEvent>> year_read_before) {
  const auto lacks_teachers = [](const AgendaEvent& e) { return e.teachers.empty(); };
  if (std::none_of(events.begin(), events.end(), lacks_teachers)) co_return;

  std::vector<AgendaEvent> year;
  if (year_read_before) {
    year = std::move(*year_read_before);
  } else {
    auto year_read = read_year(cache, std::move(year_key));
    year = co_await std::move(year_read);
  }
  std::map<std::string, std::vector<std::string>> by_id;
  for (const auto& e : year) {
    if (!e.teachers.empty()) by_id[e.id] = e.teachers;
  }
  for (auto& e : events) {
    if (!e.teachers.empty()) continue;
    if (const auto found = by_id.find(e.id); found != by_id.end()) e.teachers = found->second;
  }

  for (auto& e : events) {
    if (!e.teachers.empty()) continue;
    auto detail_read = cache.get<Value>(detail_key(e.id, e.date));
    const auto detail = co_await std::move(detail_read);
    if (!detail || !detail->is_object()) continue;
    const auto teachers = detail->find("teachers");
    if (teachers == detail->end() || !teachers->is_array()) continue;
    for (const auto& item : *teachers) {
      if (item.is_string()) e.teachers.push_back(item.get<std::string>());
    }
  }
}

asio::awaitable<velk_core::Result<std::vector<AgendaEvent>, PublicFeedError>> read_public_feed(
    Handles handles, WeekServices services, std::string token) {
  const std::string token_key = std::string(modules::ical::kFeedTokenPrefix) + token;
  // The budget runs from the request's start: no intranet read starts after
  // it, and the details of a week are waited for until then only.
  const Deadline deadline = std::chrono::steady_clock::now() + services.feed_budget;

  // The snapshot, and the session it stands for.
  auto snapshot_read = handles.cache.get<Value>(token_key);
  const auto snapshot = co_await std::move(snapshot_read);
  if (!snapshot || !snapshot->is_object()) co_return velk_core::err(PublicFeedError::UnknownToken);
  const auto readable = velk_core::json::from_value<modules::ical::FeedTokenSnapshot>(*snapshot);
  if (!readable) co_return velk_core::err(PublicFeedError::BadSnapshot);
  UserSession session = readable->session();
  const std::string user = session.user_id;

  // The window.
  const std::string today = services.today ? services.today() : std::string();
  const auto window = feed_window(today);
  const std::vector<std::string> mondays = window.value_or(std::vector<std::string>{});
  std::vector<std::string> missing;
  // Without a date there is no window to serve: refused below.
  if (!window) missing.push_back(today);

  // The personal event map, which also says where the weeks are cached.
  auto feed_read = user_ical_events(handles, user, std::string(), std::string("flux iCal illisible pour l'export : "));
  const FeedMap feed = co_await std::move(feed_read);
  const bool personal = !feed.empty();

  // A feed whose intranet session was lost beyond revival reads the
  // caches only, while the subscriber's application keeps polling.
  auto dead_read = handles.cache.exists(std::string(modules::ical::kFeedDeadPrefix) + token);
  const bool dead = co_await std::move(dead_read);

  // The weeks, in order.
  std::vector<AgendaEvent> events;
  const std::string calendar = calendar_name(user);
  auto reviver = handles.reviver(services.bridge_setup);
  for (std::size_t i = 0; i < mondays.size(); ++i) {
    const std::string& monday = mondays[i];
    auto week_read = handles.cache.get<std::vector<AgendaEvent>>(week_cache_key(session, monday, personal));
    if (auto cached = co_await std::move(week_read)) {
      events.insert(events.end(), std::make_move_iterator(cached->begin()), std::make_move_iterator(cached->end()));
      continue;
    }
    if (dead) {
      missing.push_back(monday);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      velk::support::log::warn(kPublicFeedLog, "ical feed: time budget spent, week not read",
                               {{"user", user}, {"week", monday}});
      missing.push_back(monday);
      continue;
    }

    velk::auth::bridge::BridgeCall<std::string> call = [client = handles.http, base = handles.config->pass_url, monday,
                                                        calendar](UserSession s) {
      return modules::agenda::fetch_agenda_html(client, base, s.auth, s.asp_token, monday, calendar);
    };
    // No session id: the revival takes no lock and stores no session record.
    auto retry =
        velk::auth::bridge::call_with_bridge_retry<std::string>(reviver, std::string(), session, std::move(call));
    auto fetched = co_await std::move(retry);
    if (fetched) {
      if (fetched->refreshed) {
        session = std::move(*fetched->refreshed);
        auto remember = remember_revived_snapshot(handles.cache, token, session);
        co_await std::move(remember);
      }
      // Read as the planning reads it, and kept for it.
      auto keep = keep_fresh_week(handles, services, session, std::move(fetched->value), feed, monday, deadline);
      auto read = co_await std::move(keep);
      events.insert(events.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
      continue;
    }

    const auto& failure = fetched.error();
    velk::support::log::warn(kPublicFeedLog, "ical feed: could not read a week",
                    {{"user", user}, {"week", monday}, {"error", failure.error.display()}});
    missing.push_back(monday);
    const bool lost = failure.error.is_session_lost();
    if (!lost && failure.kind == velk::auth::bridge::BridgeFailure::Kind::Call) continue;
    if (lost) {
      auto mark = handles.cache.set(std::string(modules::ical::kFeedDeadPrefix) + token, true, kFeedDeadTtlSeconds);
      co_await std::move(mark);
    }
    missing.insert(missing.end(), mondays.begin() + static_cast<std::ptrdiff_t>(i) + 1, mondays.end());
    break;
  }

  // Weeks the intranet did not give are taken from the year scan, when
  // it holds something for them.
  const std::string year_key = year_cache_key(session.group_id, user, personal);
  std::optional<std::vector<AgendaEvent>> year;
  if (!missing.empty()) {
    auto year_read = read_year(handles.cache, year_key);
    year = co_await std::move(year_read);
    std::vector<std::string> still_missing;
    for (const auto& monday : missing) {
      auto found = velk_core::agenda::week_of(*year, monday);
      if (found.empty()) {
        still_missing.push_back(monday);
        continue;
      }
      events.insert(events.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    missing = std::move(still_missing);
  }

  // Every poll keeps the address alive, refused or not.
  auto keep_token = handles.cache.touch(token_key, modules::ical::kFeedTokenTtlSeconds);
  co_await std::move(keep_token);
  auto keep_user = handles.cache.touch(std::string(modules::ical::kFeedUserPrefix) + user, modules::ical::kFeedTokenTtlSeconds);
  co_await std::move(keep_user);

  // An empty week would read as cancelled lessons in the subscriber's
  // calendar: better no answer.
  if (!missing.empty()) {
    velk::support::log::warn(kPublicFeedLog, "ical feed: nothing to serve, refusing rather than emptying the subscriber's calendar",
                    {{"user", user}});
    co_return velk_core::err(PublicFeedError::Incomplete);
  }

  events = personalize_events(std::move(events), feed);
  auto fill = fill_teachers_from_cache(handles.cache, year_key, events, std::move(year));
  co_await std::move(fill);
  co_return std::move(events);
}

}  // namespace velk::schedule
