#include "src/routes/pages/stats.hpp"

#include <optional>
#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> stats_page(AppState state, web::Request request) {
  auto checking = signed_in(state, request.headers);
  std::optional<SignedIn> who = co_await std::move(checking);
  if (!who) co_return to_login();
  auto shelling = page_shell(state, request, std::move(*who), kStatsHead);
  PageShell shell = co_await std::move(shelling);
  StatsTemplate page{std::move(shell)};
  co_return render_or_500(&templates::render_stats, page);
}

web::Handler bind_stats_page(const AppState& state) {
  return [state](web::Request request) { return stats_page(state, std::move(request)); };
}

}  // namespace velk::routes::pages
