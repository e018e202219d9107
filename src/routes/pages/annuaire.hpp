// GET /annuaire: the students and staff directory, filtered in the browser
// once the whole directory is known and searched on the intranet while it
// is not. The page carries only the shell's values.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct AnnuaireTemplate {
  PageShell shell;
};

boost::asio::awaitable<web::Response> annuaire_page(const context::PageServices& services, SignedIn who, web::Request request);


}  // namespace velk::routes::pages
