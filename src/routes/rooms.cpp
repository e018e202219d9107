#include "src/routes/answers.hpp"
#include "src/routes/rooms.hpp"

#include <utility>
#include <vector>

#include "core/rooms.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/events.hpp"
#include "src/routes/signed_query.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::rooms {

namespace asio = boost::asio;
using velk::session::UserSession;
using velk_core::models::AgendaEvent;

asio::awaitable<web::Response> api_rooms_free(context::AppState state, const modules::rooms::RoomService& rooms,
                                              web::Request request) {
  auto decoding = signed_query<RoomsFreeQuery>(state, request);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return std::move(decoded.error());
  const RoomsFreeQuery& query = decoded->query;
  if (!routes::events::valid_event_day(query.date)) co_return web::text(400, "date=YYYYMMDD requis");
  std::string session_id = context::get_session_id(request.headers).value_or("");
  const auto minute = velk_core::rooms::minute_of_day(query.time);
  if (!minute) co_return web::text(400, "time=HHMM requis");

  auto reading = rooms.free_rooms(std::move(decoded->session), std::move(session_id), query.date, query.time, *minute);
  const modules::rooms::FreeRoomsAnswer answer = co_await std::move(reading);
  co_return web::json_answer(200, answer);
}

asio::awaitable<web::Response> api_room_schedule(context::AppState state, const modules::rooms::RoomService& rooms,
                                                 web::Request request) {
  auto decoding = signed_query<RoomScheduleQuery>(state, request);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return std::move(decoded.error());
  const RoomScheduleQuery& query = decoded->query;
  UserSession& session = decoded->session;
  if (!velk_core::rooms::valid_room_id(query.id)) co_return web::text(400, "id (NumRes) invalide");
  if (!routes::events::valid_event_day(query.date)) co_return web::text(400, "date=YYYYMMDD requis");

  std::string session_id = context::get_session_id(request.headers).value_or("");
  velk::auth::bridge::BridgeCall<std::vector<AgendaEvent>> call = rooms.day_schedule(query.id, query.date);
  auto reviver = velk::auth::bridge::Reviver::of(state, rooms.bridge_setup);
  auto retry = velk::auth::bridge::with_bridge_retry<std::vector<AgendaEvent>>(reviver, std::move(session_id),
                                                                               std::move(session), std::move(call));
  auto fetched = co_await std::move(retry);
  if (!fetched) co_return answers::pass(fetched.error(), state.local);
  co_return web::json_answer(200, fetched->value);
}

}  // namespace velk::routes::rooms
