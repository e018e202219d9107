#include "src/routes/rooms_map.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "src/context/request_helpers.hpp"
#include "src/modules/rooms.hpp"
#include "src/routes/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::rooms_map {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace rooms = modules::rooms;

namespace {

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

asio::awaitable<web::Response> api_rooms_list(context::AppState state, web::Request request) {
  auto load = context::get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto reading = state.cache.hgetall(std::string(rooms::kRoomRegistryKey));
  auto registry = co_await std::move(reading);
  std::stable_sort(registry.begin(), registry.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string out = "[";
  for (const auto& [id, code] : registry) {
    if (out.size() > 1) out += ',';
    out += R"({"code":)";
    json::write_value(out, code);
    out += R"(,"id":)";
    json::write_value(out, id);
    out += '}';
  }
  out += ']';
  co_return web::json_text(200, std::move(out));
}

asio::awaitable<web::Response> api_rooms_map(context::AppState state, web::Request request) {
  auto load = context::get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto reading = rooms::placed_rooms(state.cache);
  auto placed = co_await std::move(reading);
  co_return web::json_text(200, rooms::placed_rooms_json(placed));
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
  if (!all_ascii_digits(body->id)) co_return web::text(400, "id (NumRes) invalide");

  const std::string key(rooms::kRoomMapKey);
  if (!body->lat && !body->lon) {
    auto drop = state.cache.hdel(key, body->id);
    co_await std::move(drop);
    co_return web::status_only(200);
  }
  const bool placed = body->lat && body->lon && std::fabs(*body->lat) <= 90 && std::fabs(*body->lon) <= 180;
  if (!placed) co_return web::text(400, "lat/lon invalides");
  auto write = state.cache.hset(key, body->id, rooms::position_text(*body->lat, *body->lon));
  co_await std::move(write);
  co_return web::status_only(200);
}

}  // namespace velk::routes::rooms_map
