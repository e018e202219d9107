// POST /api/emargement/ue-pairing: one student's answer for an event title
// that has no teaching-unit code. The answer is checked against the
// student's sheet, kept in the student's own list, counted (or withdrawn)
// as a vote of the sheet's campus and track, and the year's remaining gaps
// are sent back so that the page can redraw them at once. The answer's
// rules and limits are the attendance subsystem's (ue_pairing).
#pragma once

#include <functional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/pairing.hpp"
#include "core/emargement/records.hpp"
#include "core/models.hpp"
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"
#include "src/emargement/blank_sheet.hpp"
#include "src/web/message.hpp"

namespace velk::routes::emargement_pairing {

using velk_core::emargement::StudentSheet;
using velk_core::emargement::pairing::TitlePairing;
using velk_core::models::AgendaEvent;
using UserSession = ::velk::session::UserSession;

// The student's sheet, or the finished answer that says why there is none.
using SheetOrRefusal = ::velk::emargement::SheetOrAnswer;

// The steps this route shares with the attendance overview, as hooks so that
// the overview's own versions can be plugged in.
struct PairingServices {
  // The official sheet, or the composed one, or the refusal to send.
  std::function<boost::asio::awaitable<SheetOrRefusal>(context::AppState, UserSession)> sheet;
  // The student's events of the school year (never fails; empty when unknown).
  std::function<boost::asio::awaitable<std::vector<AgendaEvent>>(context::AppState, UserSession)> year_events;

  // The blank sheet and the cached school year.
  static PairingServices of(const context::AppState& state);
};

boost::asio::awaitable<web::Response> api_ue_pairing(context::AppState state, PairingServices services, web::Request request);


}  // namespace velk::routes::emargement_pairing
