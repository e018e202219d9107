// POST /api/emargement/ue-pairing: one student's answer for an event title
// that has no teaching-unit code. The route decodes the answer and checks
// its title; the attendance subsystem (ue_pairing) checks it against the
// student's sheet, keeps it, counts the vote and gives back the year's
// remaining gaps, which the page redraws at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/emargement/ue_pairing.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::emargement_pairing {

// Gate: session then body.
boost::asio::awaitable<web::Response> api_ue_pairing(const emargement::ue_pairing::PairingServices& services,
                                                     session::UserSession session, web::Request request);

}  // namespace velk::routes::emargement_pairing
