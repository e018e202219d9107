#include "src/routes/pages/annuaire.hpp"

#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> annuaire_page(context::AppState state, web::Request request) {
  return shell_only_page(std::move(state), std::move(request), kAnnuaireHead, &context::templates::render_annuaire);
}

web::Handler bind_annuaire_page(const context::AppState& state) {
  return [state](web::Request request) { return annuaire_page(state, std::move(request)); };
}

}  // namespace velk::routes::pages
