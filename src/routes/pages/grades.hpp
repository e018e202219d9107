// GET /grades: the grades report (the summary against the diploma, the
// units by year, the standard-scale comparison and a what-if simulator),
// drawn by the page script from /api/grades. The page carries only the
// shell's values.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct GradesTemplate {
  PageShell shell;
};

boost::asio::awaitable<web::Response> grades_page(const context::PageServices& services, SignedIn who, web::Request request);


}  // namespace velk::routes::pages
