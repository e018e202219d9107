#include "src/routes/stats.hpp"

#include <optional>
#include <utility>

#include "src/context/request_helpers.hpp"
#include "core/stats.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::stats {

namespace asio = boost::asio;
using ::velk::session::UserSession;

asio::awaitable<web::Response> api_stats(context::AppState state, const schedule::stats_year::StatsServices& services,
                                         web::Request request) {
  auto load = context::get_user_session(request, state.sessions);
  std::optional<UserSession> session = co_await std::move(load);
  if (!session) co_return web::status_only(401);
  auto counting = schedule::stats_year::year_stats(state, services, std::move(*session));
  const velk_core::stats::StatsResponse year = co_await std::move(counting);
  co_return web::json_text(200, velk_core::stats::to_json(year));
}

}  // namespace velk::routes::stats
