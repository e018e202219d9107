/*
 * Redirects a signed-in browser to the planning, and renders the login page for others from the
 * head's scripts alone, without a shell.
 */
#include "src/routes/pages/login.hpp"

#include <utility>

#include "src/routes/pages/shell.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> index(const context::config::Config& config, std::optional<SignedIn> who,
                                     web::Request request) {
  if (who) co_return see_other("/planning");
  const LoginTemplate page{page_scripts(config, request)};
  web::Response response = render_or_500(&context::templates::render_login, page);
  // Only a rendered page gets these headers; a 500 leaves as render_or_500 made it.
  if (response.status == 200) {
    response.set_header("cache-control", std::string(kLoginCacheControl));
    response.set_header("pragma", "no-cache");
  }
  co_return response;
}

}  // namespace velk::routes::pages
