#include "src/routes/pages/emargement.hpp"

#include <optional>
#include <utility>

#include "src/emargement/signing.hpp"
#include "velk/templates.hpp"

namespace velk::routes::emargement {

namespace asio = boost::asio;

asio::awaitable<web::Response> emargement_page(context::AppState state, web::Request request) {
  auto checking = pages::signed_in(state, request.headers);
  std::optional<pages::SignedIn> who = co_await std::move(checking);
  if (!who) co_return pages::to_login();
  EmargementTemplate page;
  page.can_sign = velk::emargement::signing::may_sign(state.config, who->session.user_id);
  auto shelling = pages::page_shell(state, request, std::move(*who), pages::kEmargementHead);
  page.shell = co_await std::move(shelling);
  co_return pages::render_or_500(&context::templates::render_emargement, page, "emargement template render failed");
}

web::Handler bind_emargement_page(const context::AppState& state) {
  return [state](web::Request request) { return emargement_page(state, std::move(request)); };
}

}  // namespace velk::routes::emargement
