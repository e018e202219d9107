// The campus map page at "/carte".
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct CarteTemplate {
  PageShell shell;
  std::string campuses_json;    // the campus table's map column
  std::string tile_url;         // Leaflet's tile address template
  std::string tile_subdomains;  // its "{s}" values, e.g. "abc"
};

// The page for a signed-in request; 303 "/" otherwise.
boost::asio::awaitable<web::Response> carte_page(const context::PageServices& services, SignedIn who, web::Request request);


}  // namespace velk::routes::pages
