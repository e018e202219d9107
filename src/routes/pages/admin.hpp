// GET /admin: the administrators' page, where the associations whose public
// calendars the planning overlays are listed, edited and removed. The page's
// script does the work through the associations' JSON routes, which only the
// hosted configuration has.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct AdminTemplate {
  PageShell shell;
};

// 303 "/" without a live session, and for anyone who is not an
// administrator (nothing else is read for them).
boost::asio::awaitable<web::Response> admin_page(const context::PageServices& services, SignedIn who, web::Request request);


}  // namespace velk::routes::pages
