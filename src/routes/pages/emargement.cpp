#include "src/routes/pages/emargement.hpp"

#include <optional>
#include <utility>

#include "src/emargement/signing.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> emargement_page(const context::AppState& state, web::Request request) {
  auto checking = signed_in(state, request.headers);
  std::optional<SignedIn> who = co_await std::move(checking);
  if (!who) co_return to_login();
  EmargementTemplate page;
  page.can_sign = velk::emargement::signing::may_sign(*state.config, who->session.user_id);
  auto shelling = page_shell(state, request, std::move(*who), kEmargementHead);
  page.shell = co_await std::move(shelling);
  co_return render_or_500(&context::templates::render_emargement, page, "emargement template render failed");
}

}  // namespace velk::routes::pages
