// GET /api/scan/status: the student's scan progress record for the pages.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::scan {

// 401 without a session; otherwise the stored record as it is, or
// {"pct":100,"phase":"idle"} when there is none (or it is not JSON).
boost::asio::awaitable<web::Response> api_scan_status(context::AppState state, web::Request request);


}  // namespace velk::routes::scan
