/*
 * Answers two timetable reads: one week of events, and the detail of one event. Both handlers pass
 * the query's values to a schedule loader, await it, map a failed read to the shared pass answer,
 * and otherwise send JSON along with the loader's cached flag. The detail route first takes its id
 * and day through `event_ref_query`, whose error is already the finished answer, so a bad
 * reference loads nothing.
 */
#include "src/routes/events.hpp"

#include <utility>

#include "core/json.hpp"
#include "src/middleware/timing.hpp"
#include "src/routes/answers.hpp"
#include "src/schedule/event_batch.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::events {

namespace asio = boost::asio;

namespace {

web::Response event_ref_refusal(velk_core::agenda::EventRefRefusal refusal) {
  using velk_core::agenda::EventRefRefusal;
  // `InvalidDay` leaves the switch for the shared last return, so the function still answers if
  // the enum ever holds a value without a case here.
  switch (refusal) {
    case EventRefRefusal::MissingId:
      return web::text(400, "Missing ?id=");
    case EventRefRefusal::InvalidId:
      return web::text(400, "Invalid event ID");
    case EventRefRefusal::MissingDay:
      return web::text(400, "Missing ?date=");
    case EventRefRefusal::InvalidDay:
      break;
  }
  return web::text(400, "Invalid date (expected YYYYMMDD)");
}

}  // namespace

velk_core::Result<EventRef, web::Response> event_ref_query(const web::Request& request) {
  auto ref = velk_core::agenda::event_ref(request.query_value("id"), request.query_value("date"));
  if (!ref) return velk_core::err(event_ref_refusal(ref.error()));
  // `*ref` names a local's content, so without the move the id and day would be copied into the
  // result.
  return std::move(*ref);
}

asio::awaitable<web::Response> api_planning_events(const schedule::Handles& handles,
                                                   const schedule::WeekServices& services, const context::Mode& mode,
                                                   const gates::SignedIn& who, gates::Query<EventsQuery> query,
                                                   const web::Request& /*request*/) {
  // The session is read where the gate left it, in the binder's frame: a
  // cached week copies nothing of it.
  auto load = schedule::load_week_answer(handles, services, who.session, query->day(), who.session_id);
  schedule::WeekAnswerOutcome outcome = co_await std::move(load);
  if (auto* failure = std::get_if<auth::pass_health::PassAnswer>(&outcome)) co_return answers::pass(*failure, mode.local);
  auto& week = std::get<schedule::WeekAnswerText>(outcome);
  // Built with an empty text because the body is attached just below, from the pointer that holds
  // it.
  web::Response response = web::json_text(200, {});
  // The text may be a kept answer that others send too: shared, not copied.
  response.share_body(*week.body, week.body);
  co_return middleware::timing::from_cache(std::move(response), week.cached);
}

asio::awaitable<web::Response> api_event_detail(const schedule::Handles& handles,
                                                const schedule::WeekServices& services, const context::Mode& mode,
                                                gates::SignedIn who, web::Request request) {
  auto ref = event_ref_query(request);
  if (!ref) co_return std::move(ref.error());

  // `who` belongs to this handler, so its id and record can be moved into the read; neither they
  // nor `ref` may be used after this call.
  auto reading = schedule::read_event_detail(handles, services, std::move(who.session_id), std::move(who.session),
                                             std::move(ref->id), std::move(ref->day));
  auto read = co_await std::move(reading);
  if (!read) co_return answers::pass(read.error(), mode.local);
  co_return middleware::timing::from_cache(web::json_answer(200, read->detail), read->cached);
}

}  // namespace velk::routes::events
