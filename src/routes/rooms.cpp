/*
 * Answers two questions about rooms: which are free at a given minute, and what one room holds on
 * a given day. Both handlers check the query's text first, so a malformed value costs no call to
 * the rooms service, then pass the caller's session on for the reading. They differ on failure:
 * the schedule can answer with an intranet error, the free list has no such branch.
 */
#include "src/routes/answers.hpp"
#include "src/routes/rooms.hpp"

#include <utility>
#include <vector>

#include "core/rooms.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/routes/events.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::rooms {

namespace asio = boost::asio;
using velk_core::models::AgendaEvent;

asio::awaitable<web::Response> api_rooms_free(const modules::rooms::RoomService& rooms,
                                              gates::Query<RoomsFreeQuery> query, gates::SignedIn who,
                                              web::Request /*request*/) {
  if (!routes::events::valid_event_day(query->date)) co_return web::text(400, "date=YYYYMMDD requis");
  // An empty result means the time could not be read. It is tested as an optional, so midnight,
  // minute 0, is still accepted.
  const auto minute = velk_core::rooms::minute_of_day(query->time);
  if (!minute) co_return web::text(400, "time=HHMM requis");

  auto reading = rooms.free_rooms(std::move(who.session), std::move(who.session_id), query->date, query->time, *minute);
  const modules::rooms::FreeRoomsAnswer answer = co_await std::move(reading);
  co_return web::json_answer(200, answer);
}

asio::awaitable<web::Response> api_room_schedule(const context::Mode& mode, const modules::rooms::RoomService& rooms,
                                                 gates::Query<RoomScheduleQuery> query, gates::SignedIn who,
                                                 web::Request /*request*/) {
  if (!velk_core::rooms::valid_room_id(query->id)) co_return web::text(400, "id (NumRes) invalide");
  if (!routes::events::valid_event_day(query->date)) co_return web::text(400, "date=YYYYMMDD requis");

  // The read is handed over as a call instead of being awaited here, so that with_bridge_retry can
  // run it with the session and the service's reviver.
  auth::bridge::BridgeCall<std::vector<AgendaEvent>> call = rooms.day_schedule(query->id, query->date);
  auto retry = auth::bridge::with_bridge_retry<std::vector<AgendaEvent>>(
      rooms.reviver(), std::move(who.session_id), std::move(who.session), std::move(call));
  auto fetched = co_await std::move(retry);
  if (!fetched) co_return answers::pass(fetched.error(), mode.local);
  // Only the events are sent; whatever else the retry's result carries stays on the server.
  co_return web::json_answer(200, fetched->value);
}

}  // namespace velk::routes::rooms
