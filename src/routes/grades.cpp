#include "src/routes/grades.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/grades.hpp"
#include "core/json.hpp"
#include "src/auth/pass_health.hpp"
#include "src/modules/grades.hpp"
#include "src/context/request_helpers.hpp"
#include "src/middleware/timing.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::grades {

namespace {

namespace asio = boost::asio;
using velk_core::err;

std::vector<std::string> graded_codes(const GradesReport& report) {
  std::vector<std::string> codes;
  for (const auto& ue : report.ues) {
    if (ue.weighted_average) codes.push_back(ue.ue_code);
  }
  return codes;
}

web::Response report_answer(const GradesReport& report, bool hit) {
  return middleware::timing::from_cache(web::json_answer(200, report), hit);
}

}  // namespace

std::string report_key(std::string_view user_id) { return "grades:report:" + std::string(user_id); }
std::string seen_key(std::string_view user_id) { return "grades:seen:" + std::string(user_id); }
std::string announced_key(std::string_view user_id, std::string_view code) {
  return "grades:announced:" + std::string(user_id) + ":" + std::string(code);
}
std::string ue_codes_key(std::string_view user_id) { return "uecodes:" + std::string(user_id); }

modules::push::Payload new_grade_payload(std::string_view code) {
  return {"Nouvelle note", "Une note est tombée en " + std::string(code) + ".", "/grades"};
}

asio::awaitable<velk_core::Result<GradesReport, context::models::ApiError>> build_report(context::AppState state,
                                                                               velk::session::UserSession session) {
  auto reading = modules::grades::fetch_grades(*state.io, state.config->addresses.pass_base, session, *state.transport);
  auto page = co_await std::move(reading);
  if (!page) co_return err(std::move(page.error()));

  // The hub's units, the credits cache and the fixed table answer first; the
  // catalogue is opened and searched only for the codes none of them knows.
  auto resolving = modules::grades::resolve_ects_map(state, session.auth, session.user_id,
                                                     velk_core::grades::extract_ue_codes(*page));
  const auto ects = co_await std::move(resolving);
  co_return velk_core::grades::parse_grades(*page, ects);
}

asio::awaitable<void> detect_new_grades(context::AppState state, std::string user_id, GradesReport report) {
  // A page that held no report at all says nothing about what is graded:
  // taking it as "nothing graded" would announce every unit again at the
  // next good read once the marks have lapsed. The previous list stays, and
  // with none the next good read is the reference.
  if (report.ues.empty()) co_return;

  const auto current = graded_codes(report);
  auto reading = state.cache.get<std::vector<std::string>>(seen_key(user_id));
  const auto previous = co_await std::move(reading);
  auto storing = state.cache.set(seen_key(user_id), current, kSeenTtlSeconds);
  co_await std::move(storing);
  if (!previous) co_return;

  for (const auto& code : current) {
    if (std::find(previous->begin(), previous->end(), code) != previous->end()) continue;
    // The mark is set before sending and stays whatever the sending gives,
    // so two reads at once, or a unit whose message reached no browser, are
    // never announced twice.
    auto marking = state.cache.try_lock(announced_key(user_id, code), kAnnouncedTtlSeconds);
    if (!co_await std::move(marking)) continue;
    if (!state.config->push || !state.io) continue;
    auto sending = modules::push::send_to_user(state.cache, *state.config->push, modules::push::push_client(state),
                                               user_id, new_grade_payload(code));
    co_await std::move(sending);
  }
}

asio::awaitable<void> remember_user_ue_codes(context::AppState state, std::string user_id, GradesReport report) {
  std::vector<std::string> codes;
  codes.reserve(report.ues.size());
  for (const auto& ue : report.ues) codes.push_back(ue.ue_code);
  if (codes.empty()) co_return;
  auto storing = state.cache.set(ue_codes_key(user_id), codes, kUeCodesTtlSeconds);
  co_await std::move(storing);
}

asio::awaitable<web::Response> api_grades(context::AppState state, web::Request request) {
  const auto session_id = context::get_session_id(request.headers);
  if (!session_id) co_return web::status_only(401);
  auto loading = state.sessions.get(*session_id);
  const auto session = co_await std::move(loading);
  if (!session) co_return web::status_only(401);
  const std::string user_id = session->user_id;

  auto cached_read = state.cache.get<GradesReport>(report_key(user_id));
  if (auto cached = co_await std::move(cached_read)) co_return report_answer(*cached, true);

  auto building = build_report(state, *session);
  auto built = co_await std::move(building);
  if (!built) {
    auto responding = velk::auth::pass_health::respond(state.sessions, context::get_session_id(request.headers).value_or(""),
                                                 velk::auth::pass_health::PassFailure::from(std::move(built.error())),
                                                       state.local);
    co_return co_await std::move(responding);
  }
  const GradesReport& report = *built;

  auto detecting = detect_new_grades(state, user_id, report);
  co_await std::move(detecting);
  auto remembering = remember_user_ue_codes(state, user_id, report);
  co_await std::move(remembering);
  if (!report.ues.empty()) {
    auto storing = state.cache.set(report_key(user_id), report, state.config->grades_cache_ttl);
    co_await std::move(storing);
  }
  co_return report_answer(report, false);
}

}  // namespace velk::routes::grades
