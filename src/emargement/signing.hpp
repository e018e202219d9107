// The signing step of a weekly sheet: who may sign, the student's stored
// gestures, and the drawing of one picture per line on the blocking-work
// pool; and the sheet lines of a week, shared by the download and the
// signature preview.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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
#include "src/auth/pass_health.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/emargement/blank_sheet.hpp"
#include "src/emargement/lookup.hpp"
#include "src/emargement/year.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}  // namespace velk::context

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

// The week of the Monday key: its events, or the loader's intranet failure.
using WeekOrFailure = std::variant<std::vector<AgendaEvent>, auth::pass_health::PassAnswer>;

// The week loader as the sheet routes call it; it borrows the server
// session's id (a secret) for as long as it is awaited.
using WeekLoader = std::function<boost::asio::awaitable<WeekOrFailure>(
    ::velk::session::UserSession, std::string monday_key, const std::string& session_id)>;

// What the sheet routes read and call; tests replace the hooks.
struct SheetServices {
  // The official or composed sheet, or the refusal.
  std::function<boost::asio::awaitable<SheetOrRefusal>(::velk::session::UserSession)> sheet;
  WeekLoader week_events;
  // The signatures' drawing (empty: the engine's).
  Drawing draw;
  // The signers, the signature keys and the sheet engine's settings; the
  // stored gestures and pairing answers; the cached year for the lines; the
  // client that reaches the sheet engine.
  std::shared_ptr<const context::config::Config> config;
  cache::Cache cache;
  YearServices year;
  http::Client http;

  // The blank sheet of the state's search; the year and the week loader are
  // the schedule's, handed in by the composition root.
  static SheetServices of(const context::AppState& state, YearServices year, WeekLoader week_events);
};

// One picture per line for `lines` lines, seeded by the user and the week
// key, drawn with `services.draw`.
boost::asio::awaitable<SigningOutcome> signed_column(SheetServices services, std::string user_id, std::string week_key,
                                                     std::size_t lines);

struct SheetRows {
  std::vector<SheetLine> lines;  // sheet order
  std::vector<SheetUe> ue;       // the unit rows to print
};

// The week's events without other groups' resit supervisions, their codes
// from the sheet and the pairing answers, the welcome week relabelled, then
// grouped into lines; the unit rows beside them.
boost::asio::awaitable<SheetRows> sheet_rows(SheetServices services, ::velk::session::UserSession session,
                                             std::vector<AgendaEvent> events, std::optional<StudentSheet> sheet);

// Why a preview has nothing to show.
using PreviewFailure = std::variant<auth::pass_health::PassAnswer, SigningRefusal>;

// The signature preview of a week for a student who may sign: at most three
// pictures, the ones the signed sheet's first lines carry, as data URLs
// ({"gestures", "images": [{"height", "src", "width"}], "lines"}).
// `session_id` must outlive the awaiting.
boost::asio::awaitable<velk_core::Result<velk_core::json::Object, PreviewFailure>> sheet_preview(
    SheetServices services, ::velk::session::UserSession session, const std::string& session_id,
    velk_core::emargement::week::WeekSpan span);

}  // namespace velk::emargement::signing
