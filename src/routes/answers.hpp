// How routes turn what the floors below give into answers: the status and
// body of every failure value that several routes share (an intranet
// failure, a missing attendance sheet, a refused signing). The texts are the system's own and never
// change with the route that sends them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/auth/pass_health.hpp"
#include "src/context/app_state.hpp"
#include "src/context/models.hpp"
#include "src/emargement/blank_sheet.hpp"
#include "src/emargement/signing.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::answers {

// The plain-text answer of an intranet failure; a lost session's answer
// clears the cookie in the form of the desktop server when `local`.
web::Response pass(const auth::pass_health::PassAnswer& answer, bool local);

// An intranet call of the request failed: the session its cookie names is
// dropped when the intranet lost it, and the failure is answered.
boost::asio::awaitable<web::Response> pass_failure(const session::SessionStore& sessions, context::Mode mode,
                                                   const web::Headers& headers, context::models::ApiError error);

// 502 when the sheet lookup failed, 404 when the header cannot be composed,
// 503 without a profile; the refusal's text as the body.
web::Response sheet_refusal(const emargement::SheetRefusal& refusal);

// The fixed answer of a signing refusal (a bare 404 for NotAllowed).
web::Response signing_refusal(emargement::signing::SigningRefusal refusal);

}  // namespace velk::routes::answers
