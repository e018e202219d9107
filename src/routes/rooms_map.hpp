// GET /api/rooms/list (the registry's rooms, by code), GET /api/rooms/map
// (the placed rooms) and POST /api/admin/rooms/map (an administrator places
// a room or takes it off the map). The registry and the map are the rooms
// module's.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::rooms_map {

// Gate: session.
boost::asio::awaitable<web::Response> api_rooms_list(const cache::Cache& cache, web::Request request);
// Gate: session.
boost::asio::awaitable<web::Response> api_rooms_map(const cache::Cache& cache, web::Request request);
// Gate: session then body; whether the caller may comes after the body's
// decoding: 403, then 400 for a room number or a position out of bounds.
boost::asio::awaitable<web::Response> api_admin_rooms_map(const cache::Cache& cache,
                                                          const context::config::Config& config,
                                                          session::UserSession admin, web::Request request);

}  // namespace velk::routes::rooms_map
