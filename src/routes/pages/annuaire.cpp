#include "src/routes/pages/annuaire.hpp"

#include <optional>
#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> annuaire_page(AppState state, web::Request request) {
  auto checking = signed_in(state, request.headers);
  std::optional<SignedIn> who = co_await std::move(checking);
  if (!who) co_return to_login();
  auto shelling = page_shell(state, request, std::move(*who), kAnnuaireHead);
  PageShell shell = co_await std::move(shelling);
  AnnuaireTemplate page{std::move(shell)};
  co_return render_or_500(&templates::render_annuaire, page);
}

web::Handler bind_annuaire_page(const AppState& state) {
  return [state](web::Request request) { return annuaire_page(state, std::move(request)); };
}

}  // namespace velk::routes::pages
