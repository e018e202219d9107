// POST /api/admin/catalog: replaces the course catalogue read from the
// intranet by a list supplied from outside, for 60 days. An outside tool
// calls it with the outbox token as a bearer token; otherwise the caller
// must be an administrator signed in to the portal.
#pragma once

#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::catalog {

inline constexpr std::size_t kMaxCatalogEntries = 5000;

// 200 {"seeded": n}, n the number of entries stored. Gate: visitor: a
// caller with the outbox token needs no session, any other one gets 401
// without one, from the head, before the body is read.
boost::asio::awaitable<web::Response> api_admin_catalog(const cache::Cache& cache,
                                                        const context::config::Config& config,
                                                        std::optional<gates::SignedIn> who, web::Request request);


}  // namespace velk::routes::catalog
