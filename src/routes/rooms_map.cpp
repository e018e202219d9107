#include "src/routes/rooms_map.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "src/context/request_helpers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::api {

namespace asio = boost::asio;
namespace json = velk_core::json;

namespace {

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers keep a fractional part when integral (48 is 48.0).
void write_number(std::string& out, double v) { json::write_value(out, v); }

}  // namespace

std::optional<std::pair<double, double>> read_position(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto lat = value->find("lat");
  const auto lon = value->find("lon");
  if (lat == value->end() || lon == value->end() || !lat->is_number() || !lon->is_number()) return std::nullopt;
  return std::pair{lat->get<double>(), lon->get<double>()};
}

std::string position_text(double lat, double lon) {
  std::string out = R"({"lat":)";
  write_number(out, lat);
  out += R"(,"lon":)";
  write_number(out, lon);
  out += '}';
  return out;
}

asio::awaitable<std::vector<PlacedRoom>> placed_rooms(cache::Cache cache) {
  auto reading_registry = cache.hgetall(std::string(kRoomRegistryKey));
  auto registry_pairs = co_await std::move(reading_registry);
  std::unordered_map<std::string, std::string> registry(registry_pairs.begin(), registry_pairs.end());
  auto reading_map = cache.hgetall(std::string(kRoomMapKey));
  auto positions = co_await std::move(reading_map);
  std::vector<PlacedRoom> rooms;
  for (auto& [id, text] : positions) {
    const auto position = read_position(text);
    if (!position) continue;
    const auto code = registry.find(id);
    rooms.push_back({code != registry.end() ? code->second : id, id, position->first, position->second});
  }
  co_return rooms;
}

std::string placed_rooms_json(const std::vector<PlacedRoom>& rooms) {
  std::string out = "[";
  for (const auto& r : rooms) {
    if (out.size() > 1) out += ',';
    out += R"({"code":)";
    json::write_value(out, r.code);
    out += R"(,"id":)";
    json::write_value(out, r.id);
    out += R"(,"lat":)";
    write_number(out, r.lat);
    out += R"(,"lon":)";
    write_number(out, r.lon);
    out += '}';
  }
  out += ']';
  return out;
}

asio::awaitable<web::Response> api_rooms_list(AppState state, web::Request request) {
  auto load = get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto reading = state.cache.hgetall(std::string(kRoomRegistryKey));
  auto rooms = co_await std::move(reading);
  std::stable_sort(rooms.begin(), rooms.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string out = "[";
  for (const auto& [id, code] : rooms) {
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

asio::awaitable<web::Response> api_rooms_map(AppState state, web::Request request) {
  auto load = get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto reading = placed_rooms(state.cache);
  auto rooms = co_await std::move(reading);
  co_return web::json_text(200, placed_rooms_json(rooms));
}

asio::awaitable<web::Response> api_admin_rooms_map(AppState state, web::Request request) {
  // The body is decoded before anyone is asked who they are.
  auto body = web::extract::json_body<RoomMapBody>(request);
  if (!body) co_return std::move(body.error());
  auto load = get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  if (!state.config.is_admin(session->user_id)) co_return web::status_only(403);
  if (!all_ascii_digits(body->id)) co_return web::text(400, "id (NumRes) invalide");

  const std::string key(kRoomMapKey);
  if (!body->lat && !body->lon) {
    auto drop = state.cache.hdel(key, body->id);
    co_await std::move(drop);
    co_return web::status_only(200);
  }
  const bool placed = body->lat && body->lon && std::fabs(*body->lat) <= 90 && std::fabs(*body->lon) <= 180;
  if (!placed) co_return web::text(400, "lat/lon invalides");
  auto write = state.cache.hset(key, body->id, position_text(*body->lat, *body->lon));
  co_await std::move(write);
  co_return web::status_only(200);
}

web::Handler bind_rooms_list(const AppState& state) {
  return [state](web::Request r) { return api_rooms_list(state, std::move(r)); };
}
web::Handler bind_rooms_map(const AppState& state) {
  return [state](web::Request r) { return api_rooms_map(state, std::move(r)); };
}
web::Handler bind_admin_rooms_map(const AppState& state) {
  return [state](web::Request r) { return api_admin_rooms_map(state, std::move(r)); };
}

}  // namespace velk::routes::api
