/*
 * Lists the known rooms, gives those with a place on the map, and lets an administrator change a
 * place. All three work on the rooms module's data through the cache, so a placement made by the
 * last is what the map route reads.
 */
#include "src/routes/rooms_map.hpp"

#include <utility>

#include "core/rooms.hpp"
#include "src/modules/rooms.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::rooms_map {

namespace asio = boost::asio;
namespace rooms = modules::rooms;

asio::awaitable<web::Response> api_rooms_list(const cache::Cache& cache, web::Request /*request*/) {
  auto reading = rooms::listed_rooms(cache);
  auto listed = co_await std::move(reading);
  co_return web::json_answer(200, listed);
}

asio::awaitable<web::Response> api_rooms_map(const cache::Cache& cache, web::Request /*request*/) {
  auto reading = rooms::placed_rooms(cache);
  auto placed = co_await std::move(reading);
  co_return web::json_answer(200, placed);
}

asio::awaitable<web::Response> api_admin_rooms_map(const cache::Cache& cache, const context::config::Config& config,
                                                   session::UserSession admin, web::Request request) {
  auto body = web::extract::json_body<rooms::RoomMapBody>(request);
  if (!body) co_return std::move(body.error());
  if (!config.is_admin(admin.user_id)) co_return web::status_only(403);
  // The room number is checked here, before the body is moved away; the position is left to
  // place_room, which reports it through its result.
  if (!velk_core::rooms::valid_room_id(body->id)) co_return web::text(400, "id (NumRes) invalide");

  auto placing = rooms::place_room(cache, std::move(*body));
  const rooms::Placing placed = co_await std::move(placing);
  // The only outcome singled out; any other value of Placing is answered with a bare 200.
  if (placed == rooms::Placing::OutOfBounds) co_return web::text(400, "lat/lon invalides");
  co_return web::status_only(200);
}

}  // namespace velk::routes::rooms_map
