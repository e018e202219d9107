// GET /api/scan/status: the student's scan progress record for the pages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::scan {

// Gate: session. The stored record as it is, or
// {"pct":100,"phase":"idle"} when there is none (or it is not JSON).
boost::asio::awaitable<web::Response> api_scan_status(const cache::Cache& cache, session::UserSession session,
                                                      web::Request request);

}  // namespace velk::routes::scan
