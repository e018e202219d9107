#include "src/routes/pages/carte.hpp"

#include <utility>

#include "core/campus.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> carte_page(context::AppState state, web::Request request) {
  auto reading = signed_in(state, request.headers);
  auto who = co_await std::move(reading);
  if (!who) co_return to_login();
  auto building = page_shell(state, request, std::move(*who), kCarteHead);
  PageShell shell = co_await std::move(building);
  const CarteTemplate page{std::move(shell), velk_core::campus::campus_map_json(state.config->campuses),
                           state.config->tiles.url_template(), state.config->tiles.subdomains};
  co_return render_or_500(&context::templates::render_carte, page);
}

}  // namespace velk::routes::pages
