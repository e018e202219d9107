/*
 * Renders the campus map page from the signed-in shell, the campus table as JSON and the map tile
 * settings.
 */
#include "src/routes/pages/carte.hpp"

#include <utility>

#include "core/campus.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> carte_page(const context::PageServices& services, SignedIn who, web::Request request) {
  auto building = page_shell(services, request, std::move(who), kCarteHead);
  PageShell shell = co_await std::move(building);
  const context::config::Config& config = *services.config;
  // The braces fill CarteTemplate in member order; its last three members are all strings, so a
  // swapped pair would still compile.
  const CarteTemplate page{std::move(shell), velk_core::campus::campus_map_json(config.campuses),
                           config.tiles.url_template(), config.tiles.subdomains};
  co_return render_or_500(&context::templates::render_carte, page);
}

}  // namespace velk::routes::pages
