#include "src/routes/emargement.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/emargement/week.hpp"
#include "src/context/request_helpers.hpp"
#include "src/emargement/download.hpp"
#include "src/routes/signed_query.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::emargement {

namespace asio = boost::asio;
using ::velk::session::UserSession;

asio::awaitable<web::Response> api_weeks(context::AppState state, velk::emargement::WeeksServices services, web::Request request) {
  auto signing_in = context::signed_in(request.headers, state.sessions);
  auto session = co_await std::move(signing_in);
  if (!session) co_return std::move(session.error());
  auto answering = velk::emargement::weeks_answer(state, std::move(services), std::move(*session));
  co_return co_await std::move(answering);
}

}  // namespace velk::routes::emargement
