/*
 * Serves the statistics page by returning shell_only_page's awaitable directly, with no values of
 * its own beyond the shell.
 */
#include "src/routes/pages/stats.hpp"

#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> stats_page(const context::PageServices& services, SignedIn who,
    web::Request request) {
  return shell_only_page(services, std::move(who), std::move(request), kStatsHead, &context::templates::render_stats);
}

}  // namespace velk::routes::pages
