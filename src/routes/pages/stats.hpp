// GET /stats: the student's year in numbers, drawn by the page's script
// from /api/stats while it follows the background year scan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct StatsTemplate {
  PageShell shell;
};

boost::asio::awaitable<web::Response> stats_page(context::AppState state, web::Request request);


}  // namespace velk::routes::pages
