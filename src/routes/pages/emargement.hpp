// GET /emargement: the attendance sheets page. One card per week with the
// sheet downloads, the status of the student's sheet, the dialog for the
// titles without a unit code and, for students who may sign, the signature
// strip; all drawn by the page script from /api/emargement/weeks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

struct EmargementTemplate {
  PageShell shell;
  // The signature rules, link and script part; nothing of them otherwise.
  bool can_sign = false;
};

// Gate: page (303 "/" without a live session).
boost::asio::awaitable<web::Response> emargement_page(const context::PageServices& services, SignedIn who,
                                                      web::Request request);

}  // namespace velk::routes::pages
