/*
 * Renders the bookmarklet page for a browser known by its sync token alone. The token is settled
 * first because the page, the link and the cookie must carry the same one.
 */
#include "src/routes/pages/sync.hpp"

#include <utility>

#include "src/modules/sync.hpp"
#include "src/web/answers.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;
namespace grades_sync = modules::sync;

asio::awaitable<web::Response> sync_page(const cache::Cache& cache, const context::config::Config& config,
                                         const context::Mode& mode, web::Request request) {
  auto choosing = grades_sync::page_token(cache, grades_sync::read_sync_token(request.headers));
  const std::string token = co_await std::move(choosing);
  SyncTemplate page{page_scripts(config, request), token, grades_sync::public_origin(config), {},
                    grades_sync::intranet_host(config)};
  // Left empty at construction, since the link is built from the origin and token the page now
  // holds.
  page.bookmarklet = grades_sync::bookmarklet_href(page.origin, page.token);
  web::Response response = render_or_500(&context::templates::render_sync, page, "sync template render failed");
  // The cookie goes out only with a page that carries its token.
  if (response.status == 200) {
    response.set_header("set-cookie", grades_sync::sync_cookie(token, mode.local));
    response = web::no_store(std::move(response));
  }
  co_return response;
}

}  // namespace velk::routes::pages
