#include "src/routes/answers.hpp"
#include "src/routes/rooms_map.hpp"

#include <utility>

#include "core/rooms.hpp"
#include "src/context/request_helpers.hpp"
#include "src/modules/rooms.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::rooms_map {

namespace asio = boost::asio;
namespace rooms = modules::rooms;

asio::awaitable<web::Response> api_rooms_list(context::AppState state, web::Request request) {
  auto load = context::get_user_session(request, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto reading = rooms::listed_rooms(state.cache);
  auto listed = co_await std::move(reading);
  co_return web::json_answer(200, listed);
}

asio::awaitable<web::Response> api_rooms_map(context::AppState state, web::Request request) {
  auto load = context::get_user_session(request, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto reading = rooms::placed_rooms(state.cache);
  auto placed = co_await std::move(reading);
  co_return web::json_answer(200, placed);
}

asio::awaitable<web::Response> api_admin_rooms_map(context::AppState state, web::Request request) {
  // Who asks comes from the head, before the body is read; whether they
  // may comes after its decoding.
  auto load = answers::signed_in_then_body(request, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return std::move(session.error());
  auto body = web::extract::json_body<rooms::RoomMapBody>(request);
  if (!body) co_return std::move(body.error());
  if (!state.config->is_admin(session->user_id)) co_return web::status_only(403);
  if (!velk_core::rooms::valid_room_id(body->id)) co_return web::text(400, "id (NumRes) invalide");

  auto placing = rooms::place_room(state.cache, std::move(*body));
  const rooms::Placing placed = co_await std::move(placing);
  if (placed == rooms::Placing::OutOfBounds) co_return web::text(400, "lat/lon invalides");
  co_return web::status_only(200);
}

}  // namespace velk::routes::rooms_map
