#include "src/routes/pages/sync.hpp"

#include <utility>

#include "src/routes/sync.hpp"
#include "src/web/answers.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> sync_page(context::AppState state, web::Request request) {
  // A cookie value that is not one of our tokens is never stored nor
  // written into the link: it could carry script into the bookmarklet.
  auto token = sync::read_sync_token(request.headers);
  if (!token || !sync::is_sync_token(*token)) token = sync::new_sync_token();
  auto store = state.cache.set(sync::token_key(*token), true, sync::kTokenTtlSeconds);
  co_await std::move(store);
  SyncTemplate page{page_scripts(state, request), *token, sync::public_origin(*state.config), {},
                    sync::intranet_host(*state.config)};
  page.bookmarklet = sync::bookmarklet_href(page.origin, page.token);
  web::Response response = render_or_500(&context::templates::render_sync, page, "sync template render failed");
  if (response.status == 200) {
    response.set_header("set-cookie", sync::sync_cookie(*token, state.local));
    response = web::no_store(std::move(response));
  }
  co_return response;
}

}  // namespace velk::routes::pages
