// The attendance sheet routes: the overview of the weeks, the week's sheet
// as a file, and the preview of its signatures.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/emargement/download.hpp"
#include "src/emargement/signing.hpp"
#include "src/emargement/weeks.hpp"
#include "src/routes/gates.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::sheets {

// GET /api/emargement/weeks. Gate: session.
boost::asio::awaitable<web::Response> api_weeks(const emargement::WeeksServices& services,
                                                session::UserSession session, web::Request request);

// GET /api/emargement/{key}. Gate: query then session; the key is judged
// after both.
boost::asio::awaitable<web::Response> api_sheet(const emargement::signing::SheetServices& services,
                                                const context::Mode& mode, gates::SignedIn who,
                                                gates::Query<emargement::SheetOptions> options,
                                                web::Request request);

// GET /api/emargement/{key}/signature. Gate: visitor; a bare 404 to anyone
// who may not sign, signed in or not.
boost::asio::awaitable<web::Response> api_sheet_signature(const emargement::signing::SheetServices& services,
                                                          const context::Mode& mode,
                                                          std::optional<gates::SignedIn> who, web::Request request);

}  // namespace velk::routes::sheets
