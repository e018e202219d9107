// GET "/sync": the bookmarklet page. It needs no portal session: the
// browser's sync token (made at the first visit) is all it carries.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

// The page's values; no session values at all.
struct SyncTemplate {
  PageScripts scripts;
  std::string token;
  std::string origin;
  std::string bookmarklet;    // the link's address, built from the two above
  std::string intranet_host;  // named by the note
};

// The cookie's token when it is one the page made, else a new one; the
// token is (re)stored for 400 days and the cookie renewed.
boost::asio::awaitable<web::Response> sync_page(const cache::Cache& cache, const context::config::Config& config,
                                                const context::Mode& mode, web::Request request);


}  // namespace velk::routes::pages
