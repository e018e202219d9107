// The attendance sheet routes: the overview of the weeks, the week's sheet
// as a file, and the preview of its signatures.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/emargement/signing.hpp"
#include "src/emargement/weeks.hpp"
#include "src/web/message.hpp"

namespace velk::routes::emargement {

// GET /api/emargement/weeks
boost::asio::awaitable<web::Response> api_weeks(const context::AppState& state,
                                                const velk::emargement::WeeksServices& services, web::Request request);

// GET /api/emargement/{key}
boost::asio::awaitable<web::Response> api_sheet(const context::AppState& state,
                                                const velk::emargement::signing::SheetServices& services,
                                                web::Request request);

// GET /api/emargement/{key}/signature; a bare 404 to anyone who may not sign.
boost::asio::awaitable<web::Response> api_sheet_signature(const context::AppState& state,
                                                          const velk::emargement::signing::SheetServices& services,
                                                          web::Request request);

}  // namespace velk::routes::emargement
