/*
 * Passes the directory page's head and renderer to shell_only_page, whose awaitable is returned
 * directly, with no coroutine in between.
 */
#include "src/routes/pages/annuaire.hpp"

#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> annuaire_page(const context::PageServices& services, SignedIn who,
    web::Request request) {
  return shell_only_page(services, std::move(who), std::move(request), kAnnuaireHead, &context::templates::render_annuaire);
}

}  // namespace velk::routes::pages
