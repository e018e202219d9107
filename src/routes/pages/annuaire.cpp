#include "src/routes/pages/annuaire.hpp"

#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> annuaire_page(context::AppState state, web::Request request) {
  return shell_only_page(std::move(state), std::move(request), kAnnuaireHead, &context::templates::render_annuaire);
}

}  // namespace velk::routes::pages
