// GET /api/rooms/list (the registry's rooms, by code), GET /api/rooms/map
// (the placed rooms) and POST /api/admin/rooms/map (an administrator places
// a room or takes it off the map). The registry and the map are the rooms
// module's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::rooms_map {

boost::asio::awaitable<web::Response> api_rooms_list(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_rooms_map(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_admin_rooms_map(context::AppState state, web::Request request);


}  // namespace velk::routes::rooms_map
