#include "src/routes/pages/stats.hpp"

#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> stats_page(context::AppState state, web::Request request) {
  return shell_only_page(std::move(state), std::move(request), kStatsHead, &context::templates::render_stats);
}

}  // namespace velk::routes::pages
