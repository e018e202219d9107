// The grades sync's routes (`modules::sync` holds the sync itself).
//
// Routes: GET "/sync" (every configuration, see pages/sync.hpp),
// POST "/api/sync/ingest" and GET "/api/sync/grades" (hosted configuration
// only; the local router does not register them).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/web/message.hpp"

namespace velk::routes::sync {

// POST "/api/sync/ingest": 204; 400 "bad json"; 403 "unknown token"; every
// answer with "Access-Control-Allow-Origin: *". Gate: none; the token in
// the body is the credential.
boost::asio::awaitable<web::Response> api_sync_ingest(const cache::Cache& cache, web::Request request);
// GET "/api/sync/grades": 200 with the report, 204 without one, 401 without
// a token. Gate: none; the sync cookie is the credential.
boost::asio::awaitable<web::Response> api_sync_grades(const cache::Cache& cache, web::Request request);

}  // namespace velk::routes::sync
