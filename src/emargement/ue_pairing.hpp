// One student's answer for an event title that has no teaching-unit code:
// the answer's body and what it does to the student's own list, the test by
// which a picked code stands, the limits on answering, and the gaps as the
// attendance page reads them (the pairing route's answer and the overview's
// list); and the saving of an answer, from the check against the sheet to
// the year's remaining gaps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/gaps.hpp"
#include "core/emargement/header.hpp"
#include "core/emargement/pairing.hpp"
#include "core/json.hpp"
#include "core/models.hpp"
#include "core/result.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/emargement/blank_sheet.hpp"
#include "src/emargement/year.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}  // namespace velk::context

namespace velk::emargement::ue_pairing {

using velk_core::emargement::header::SheetUe;
using velk_core::emargement::pairing::TitleGap;
using velk_core::emargement::pairing::TitlePairing;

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

// The steps the saving shares with the attendance overview, as hooks so that
// the overview's own versions can be plugged in, and where the answers go.
struct PairingServices {
  // The official sheet, or the composed one, or the refusal.
  std::function<boost::asio::awaitable<SheetOrRefusal>(session::UserSession)> sheet;
  // The student's events of the school year (never fails; empty when unknown).
  std::function<boost::asio::awaitable<std::vector<velk_core::models::AgendaEvent>>(session::UserSession)>
      year_events;
  // The own lists, the write counts and the votes; the administrators.
  cache::Cache cache;
  std::shared_ptr<const context::config::Config> config;

  // The blank sheet of the state's search and the cached school year (the
  // schedule's, handed in by the composition root).
  static PairingServices of(const context::AppState& state, YearServices year);
};

// Why an answer whose title has a key is not kept, each with its text above.
enum class Refusal {
  BadShape,       // a typed code that is no unit code (kBadShape)
  NotOnSheet,     // a picked code the sheet's unit block does not print (kNotOnSheet)
  TooManyWrites,  // past the writes of the window (kTooManyWrites)
  TooManyTitles,  // the own list would pass its size (kTooManyTitles)
};

using SaveFailure = std::variant<SheetRefusal, Refusal>;

// Keeps `answer` (whose title has a key) in the student's own list, counts or
// withdraws the student's vote of the sheet's campus and track, and gives
// the year's remaining gaps. Every checked answer counts as a write, kept or
// not past the write limit.
boost::asio::awaitable<velk_core::Result<std::vector<TitleGap>, SaveFailure>> save_answer(
    PairingServices services, session::UserSession session, Answer answer);

}  // namespace velk::emargement::ue_pairing
