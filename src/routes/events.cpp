#include "src/routes/events.hpp"

#include <utility>

#include "core/json.hpp"
#include "src/modules/agenda.hpp"
#include "src/context/request_helpers.hpp"
#include "src/middleware/timing.hpp"
#include "src/routes/signed_query.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::events {

namespace asio = boost::asio;

namespace {

struct WeekAnswer {
  bool cached = false;
  std::vector<velk_core::models::AgendaEvent> events;

  static constexpr std::string_view json_name = "WeekAnswer";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("cached", &WeekAnswer::cached), field("events", &WeekAnswer::events)};
  }
};

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool valid_event_id(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), is_id_char); }

bool valid_event_day(std::string_view day) {
  return day.size() == 8 && std::all_of(day.begin(), day.end(), [](char c) { return c >= '0' && c <= '9'; });
}

velk_core::Result<EventRef, web::Response> event_ref_query(const web::Request& request) {
  auto id = request.query_value("id");
  if (!id) return velk_core::err(web::text(400, "Missing ?id="));
  if (!valid_event_id(*id)) return velk_core::err(web::text(400, "Invalid event ID"));
  auto day = request.query_value("date");
  if (!day) return velk_core::err(web::text(400, "Missing ?date="));
  if (!valid_event_day(*day)) return velk_core::err(web::text(400, "Invalid date (expected YYYYMMDD)"));
  return EventRef{std::move(*id), std::move(*day)};
}

asio::awaitable<web::Response> api_planning_events(context::AppState state, schedule::WeekServices services, web::Request request) {
  auto decoding = signed_query<EventsQuery>(state, request);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return std::move(decoded.error());
  std::string session_id = context::get_session_id(request.headers).value_or("");

  auto load = schedule::load_week_events(state, std::move(services), std::move(decoded->session), decoded->query.day(),
                               std::move(session_id));
  schedule::WeekOutcome outcome = co_await std::move(load);
  if (auto* answer = std::get_if<web::Response>(&outcome)) co_return std::move(*answer);
  auto& week = std::get<schedule::WeekEvents>(outcome);
  const bool cached = week.cached;
  WeekAnswer body{cached, std::move(week.events)};
  co_return middleware::timing::from_cache(web::json_answer(200, body), cached);
}

asio::awaitable<web::Response> api_event_detail(context::AppState state, schedule::WeekServices services, web::Request request) {
  auto lookup = context::get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);

  auto ref = event_ref_query(request);
  if (!ref) co_return std::move(ref.error());
  const std::string& id = ref->id;
  const std::string& day = ref->day;

  auto owned_read = state.cache.set_is_member(std::string(schedule::kOwnedEventsPrefix) + session->user_id, id);
  const bool owned = co_await std::move(owned_read);
  const std::string key = schedule::detail_key(id, day);
  auto cached_read = state.cache.get<velk_core::models::EventDetail>(key);
  if (auto cached = co_await std::move(cached_read)) {
    if (!owned) cached->learners.clear();
    co_return middleware::timing::from_cache(web::json_answer(200, *cached), true);
  }

  const std::string calendar = schedule::calendar_name(session->user_id);
  std::string session_id = context::get_session_id(request.headers).value_or("");
  velk::auth::bridge::BridgeCall<modules::agenda::CheckedDetail> call =
      [client = state.http, base = state.config->pass_url, event = id, date = day, calendar](session::UserSession s) {
        return modules::agenda::fetch_event_detail_checked(client, base, s.auth, event, date, calendar);
      };
  auto reviver = velk::auth::bridge::Reviver::of(state, services.bridge_setup);
  auto retry = velk::auth::bridge::with_bridge_retry<modules::agenda::CheckedDetail>(reviver, std::move(session_id),
                                                                                     std::move(*session),
                                                                                     std::move(call));
  auto fetched = co_await std::move(retry);
  if (!fetched) co_return std::move(fetched.error());
  velk_core::models::EventDetail detail = std::move(fetched->value.detail);
  // A page that was no detail answer is shown as an empty detail but never
  // shared as the event's detail.
  if (fetched->value.recognised) {
    auto store = state.cache.set(key, detail, state.config->detail_cache_ttl);
    co_await std::move(store);
  }
  if (!owned) detail.learners.clear();
  co_return middleware::timing::from_cache(web::json_answer(200, detail), false);
}

}  // namespace velk::routes::events
