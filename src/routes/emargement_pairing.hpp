// POST /api/emargement/ue-pairing: one student's answer for an event title
// that has no teaching-unit code. The answer is checked against the
// student's sheet, kept in the student's own list, counted (or withdrawn)
// as a vote of the sheet's campus and track, and the year's remaining gaps
// are sent back so that the page can redraw them at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/gaps.hpp"
#include "core/emargement/header.hpp"
#include "core/emargement/records.hpp"
#include "core/json.hpp"
#include "core/models.hpp"
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"
#include "src/emargement/blank_sheet.hpp"
#include "src/web/message.hpp"

namespace velk::routes::emargement::pairing {

using velk_core::emargement::StudentSheet;
using velk_core::emargement::header::SheetUe;
using velk_core::emargement::pairing::TitleGap;
using velk_core::emargement::pairing::TitlePairing;
using velk_core::models::AgendaEvent;
using UserSession = ::velk::auth::session::UserSession;

inline constexpr std::string_view kWritesPrefix = "emarg:ue-pairing:writes:";
inline constexpr std::uint64_t kWritesWindowSeconds = 3'600;
inline constexpr std::uint64_t kWritesPerWindow = 120;
inline constexpr std::size_t kMaxOwnAnswers = 60;

inline constexpr std::string_view kUnreadable = "réponse illisible";
inline constexpr std::string_view kNoTitle = "intitulé vide";
inline constexpr std::string_view kBadShape =
    "un code UE s'écrit avec des lettres, des chiffres, un tiret ou un souligné, 32 caractères au plus";
inline constexpr std::string_view kNotOnSheet = "ce code n'est pas sur ta fiche";
inline constexpr std::string_view kTooManyWrites = "trop de modifications d'affilée";
inline constexpr std::string_view kTooManyTitles = "trop d'intitulés appariés : détache-en un avant d'en ajouter";

// The request body. An empty code with `blank` states that no code applies;
// without `blank` it drops the student's own answer (the track's answer then
// applies).
struct Answer {
  std::string title;
  std::string code;
  bool blank = false;
  bool typed = false;

  static constexpr std::string_view json_name = "Answer";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("title", &Answer::title), field("code", &Answer::code).or_default(),
                      field("blank", &Answer::blank).or_default(), field("typed", &Answer::typed).or_default()};
  }

  // The own list once this answer is taken into account.
  std::vector<TitlePairing> applied_to(const std::vector<TitlePairing>& own) const;
};

// Whether the sheet's unit block prints the code (letter case and accents
// aside): the same test by which a student's answer stands.
bool block_prints(const std::vector<SheetUe>& rows, std::string_view code);

// One gap as the page reads it, keys in name order.
velk_core::json::Object gap_object(const TitleGap& gap);
// {"ue_gaps": [...]}, the list always present.
std::string gaps_answer(const std::vector<TitleGap>& gaps);

// The student's sheet, or the finished answer that says why there is none.
using SheetOrRefusal = ::velk::routes::emargement::SheetOrAnswer;

// The steps this route shares with the attendance overview, as hooks so that
// the overview's own versions can be plugged in.
struct PairingServices {
  // The official sheet, or the composed one, or the refusal to send.
  std::function<boost::asio::awaitable<SheetOrRefusal>(AppState, UserSession)> sheet;
  // The student's events of the school year (never fails; empty when unknown).
  std::function<boost::asio::awaitable<std::vector<AgendaEvent>>(AppState, UserSession)> year_events;

  // The blank sheet and the cached school year.
  static PairingServices of(const AppState& state);
};

boost::asio::awaitable<web::Response> api_ue_pairing(AppState state, PairingServices services, web::Request request);

web::Handler bind_ue_pairing(const AppState& state);

}  // namespace velk::routes::emargement::pairing
