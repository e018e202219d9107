// POST /api/admin/catalog: replaces the course catalogue read from the
// intranet by a list supplied from outside, for 60 days. An outside tool
// calls it with the outbox token as a bearer token; otherwise the caller
// must be an administrator signed in to the portal.
#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::catalog {

inline constexpr std::size_t kMaxCatalogEntries = 5000;

// 200 {"seeded": n}, n the number of entries stored.
boost::asio::awaitable<web::Response> api_admin_catalog(context::AppState state, web::Request request);


}  // namespace velk::routes::catalog
