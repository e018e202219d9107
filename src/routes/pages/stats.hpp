// GET /stats: the student's year in numbers, drawn by the page's script
// from /api/stats while it follows the background year scan.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct StatsTemplate {
  PageShell shell;
};

boost::asio::awaitable<web::Response> stats_page(const context::PageServices& services, SignedIn who, web::Request request);


}  // namespace velk::routes::pages
