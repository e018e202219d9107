#include "src/routes/pages/sync.hpp"

#include <utility>

#include "src/routes/sync.hpp"
#include "src/web/answers.hpp"
#include "velk/templates.hpp"

namespace velk::routes::sync {

namespace asio = boost::asio;

asio::awaitable<web::Response> sync_page(context::AppState state, web::Request request) {
  // A cookie value that is not one of our tokens is never stored nor
  // written into the link: it could carry script into the bookmarklet.
  auto token = read_sync_token(request.headers);
  if (!token || !is_sync_token(*token)) token = new_sync_token();
  auto store = state.cache.set(token_key(*token), true, kTokenTtlSeconds);
  co_await std::move(store);
  SyncTemplate page{pages::page_scripts(state, request), *token, public_origin(state.config), {},
                    intranet_host(state.config)};
  page.bookmarklet = bookmarklet_href(page.origin, page.token);
  web::Response response = pages::render_or_500(&context::templates::render_sync, page, "sync template render failed");
  if (response.status == 200) {
    response.set_header("set-cookie", sync_cookie(*token, state.local));
    response = web::no_store(std::move(response));
  }
  co_return response;
}

web::Handler bind_sync_page(const context::AppState& state) {
  return [state](web::Request request) { return sync_page(state, std::move(request)); };
}

}  // namespace velk::routes::sync
