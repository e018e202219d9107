// The signing step of a weekly sheet: who may sign, the student's stored
// gestures, and the drawing of one picture per line on the blocking-work
// pool; and the sheet lines of a week, shared by the download and the
// signature preview.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/emargement/header.hpp"
#include "core/emargement/lines.hpp"
#include "core/emargement/records.hpp"
#include "core/emargement/signing.hpp"
#include "core/emargement/week.hpp"
#include "core/json.hpp"
#include "core/models.hpp"
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"
#include "src/auth/pass_health.hpp"
#include "src/emargement/blank_sheet.hpp"

namespace velk::emargement::signing {

using velk_core::emargement::SheetLine;
using velk_core::emargement::StudentSheet;
using velk_core::emargement::header::SheetUe;
using velk_core::emargement::signing::SignedColumn;
using velk_core::models::AgendaEvent;

inline constexpr std::string_view kNoSignature =
    "Aucune signature enregistrée : enregistre ton tracé avant de demander une feuille signée.";
inline constexpr std::string_view kExpired = "Ton tracé de signature a expiré. Enregistre-le à nouveau pour signer.";
inline constexpr std::string_view kUnreproducible =
    "Le geste enregistré n'a pas pu être reproduit. Réenregistre ta signature.";
inline constexpr std::string_view kNothingToSign = "Aucun créneau à signer cette semaine.";
inline constexpr std::string_view kFailed = "Signature impossible à générer.";

enum class SigningRefusal { NotAllowed, NoSignature, Expired, Unreproducible, NothingToSign, Failed };

// An entry "*" admits everybody; any other entry only the user it equals
// byte for byte.
bool may_sign(const context::config::Config& config, std::string_view user_id);

using SigningOutcome = std::variant<SignedColumn, SigningRefusal>;

// The drawing that runs on the blocking-work pool; empty stands for the
// engine's `sign_column`. Tests give one that refuses or throws.
using Drawing = std::function<velk_core::Result<SignedColumn, velk_core::emargement::signing::SignError>(
    const std::vector<velk_core::signature::capture::SignatureCapture>& gestures, std::string_view signer,
    std::string_view week, std::size_t lines)>;

// One picture per line for `lines` lines, seeded by the user and the week key.
boost::asio::awaitable<SigningOutcome> signed_column(context::AppState state, std::string user_id, std::string week_key,
                                                     std::size_t lines, Drawing draw = {});

struct SheetRows {
  std::vector<SheetLine> lines;  // sheet order
  std::vector<SheetUe> ue;       // the unit rows to print
};

// The week's events without other groups' resit supervisions, their codes
// from the sheet and the pairing answers, the welcome week relabelled, then
// grouped into lines; the unit rows beside them.
boost::asio::awaitable<SheetRows> sheet_rows(context::AppState state, ::velk::session::UserSession session,
                                             std::vector<AgendaEvent> events, std::optional<StudentSheet> sheet);

// The week of the Monday key: its events, or the loader's intranet failure.
using WeekOrFailure = std::variant<std::vector<AgendaEvent>, auth::pass_health::PassAnswer>;

// What the sheet routes call beyond the state; tests replace them.
struct SheetServices {
  // The official or composed sheet, or the refusal.
  std::function<boost::asio::awaitable<SheetOrRefusal>(context::AppState, ::velk::session::UserSession)> sheet;
  std::function<boost::asio::awaitable<WeekOrFailure>(context::AppState, ::velk::session::UserSession,
                                                      std::string monday_key, std::string session_id)>
      week_events;
  // The signatures' drawing (empty: the engine's).
  Drawing draw;

  static SheetServices of(const context::AppState& state);
};

// Why a preview has nothing to show.
using PreviewFailure = std::variant<auth::pass_health::PassAnswer, SigningRefusal>;

// The signature preview of a week for a student who may sign: at most three
// pictures, the ones the signed sheet's first lines carry, as data URLs
// ({"gestures", "images": [{"height", "src", "width"}], "lines"}).
boost::asio::awaitable<velk_core::Result<velk_core::json::Object, PreviewFailure>> sheet_preview(context::AppState state, SheetServices services,
                                                    ::velk::session::UserSession session,
                                                    std::string session_id,
                                                    velk_core::emargement::week::WeekSpan span);

}  // namespace velk::emargement::signing
