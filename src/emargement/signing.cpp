/*
 * Works out the printable lines of a sheet's week and draws the signatures for them. `sheet_rows`
 * filters the events, gives them unit codes, relabels the welcome week and groups the result into
 * lines. `signed_column` applies the signer rule, loads the stored gestures and draws on the
 * blocking-work pool, reporting its failures as SigningRefusal values. `sheet_preview` runs the
 * two in that order, because the number of lines decides how many pictures to draw, and embeds the
 * PNGs in JSON.
 */
#include "src/emargement/signing.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <sodium.h>

#include "core/agenda.hpp"
#include "core/emargement/pairing.hpp"
#include "core/emargement/week.hpp"
#include "core/json.hpp"
#include "src/context/app_state.hpp"
#include "src/emargement/pairing.hpp"
#include "src/emargement/signature/library.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"

namespace velk::emargement::signing {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace core_signing = velk_core::emargement::signing;
namespace core_pairing = velk_core::emargement::pairing;
namespace library = signature;
using ::velk::session::UserSession;
using velk_core::emargement::week::WeekSpan;

namespace {

constexpr std::string_view kLog = "velk::emargement::signing";
constexpr std::size_t kPreviewLines = 3;

using Drawn = velk_core::Result<SignedColumn, core_signing::SignError>;

// The length sodium gives includes the terminating NUL, so the buffer is one longer than the text:
// three bytes need room for 5 characters and leave 4 after the resize, and empty input leaves an
// empty string.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

bool may_sign(const context::config::Config& config, std::string_view user_id) {
  return std::any_of(config.signature_users.begin(), config.signature_users.end(),
                     [&](const std::string& entry) { return entry == "*" || entry == user_id; });
}

asio::awaitable<SigningOutcome> signed_column(SheetServices services, std::string user_id, std::string week_key,
                                              std::size_t lines) {
  if (!may_sign(*services.config, user_id)) co_return SigningRefusal::NotAllowed;
  if (lines == 0) co_return SigningRefusal::NothingToSign;

  auto loading = library::load(services.cache, user_id, services.config->signature_keys);
  const library::SignatureLibrary lib = co_await std::move(loading);
  // Gestures that remain are used even if others have expired. With none left, an `expired` count
  // of 2 gives Expired and 0 gives NoSignature.
  if (lib.captures.empty()) co_return lib.expired > 0 ? SigningRefusal::Expired : SigningRefusal::NoSignature;

  // The pool's task owns its copies; nothing is shared with the request.
  Drawing draw = std::move(services.draw);
  // Calling an empty std::function throws, so the engine's function takes its place before the job
  // is built.
  if (!draw) draw = &core_signing::sign_column;
  // The result is wrapped in an optional so that `failed`, the empty one, can stand for a task
  // that did not complete; a gesture the engine refuses is a filled optional holding an error. The
  // copied strings also back the views that `draw` receives.
  auto work = [draw = std::move(draw), gestures = lib.gestures(), user_id, week_key, lines]() -> std::optional<Drawn> {
    return draw(gestures, user_id, week_key, lines);
  };
  std::optional<Drawn> failed;
  auto drawing = support::blocking::run(std::move(work), failed);
  std::optional<Drawn> drawn = co_await std::move(drawing);
  if (!drawn) {
    support::log::error(kLog, "emargement: drawing the signatures panicked", {{"error", "the drawing task did not complete"}});
    co_return SigningRefusal::Failed;
  }
  if (!drawn->ok()) {
    support::log::info(kLog, "emargement: the recorded gesture cannot be signed with", {{"error", drawn->error().display_text()}});
    co_return SigningRefusal::Unreproducible;
  }
  co_return std::move(**drawn);
}

asio::awaitable<SheetRows> sheet_rows(SheetServices services, UserSession session, std::vector<AgendaEvent> events,
                                      std::optional<StudentSheet> sheet) {
  events = velk_core::agenda::without_foreign_resits(std::move(events));
  // Without a sheet the unit list is empty, and the steps below still run with it.
  const std::vector<SheetUe> units = sheet ? sheet->ue : std::vector<SheetUe>{};
  auto reading = pairing::answers(services.cache, session.user_id, sheet);
  const pairing::Answers given = co_await std::move(reading);
  const auto pairings = core_pairing::effective_pairings(given.own, given.shared, units);
  std::vector<AgendaEvent> resolved = core_pairing::resolve_ue_codes_paired(events, units, pairings);

  // The welcome week is looked for in the year's events, not in the week being printed, and the
  // relabelling precedes the grouping because the lines are built from the labelled events. When
  // no such week is found the labels stay as they are.
  auto year_read = year_events(services.year, session);
  const std::vector<AgendaEvent> year = co_await std::move(year_read);
  if (const auto first = velk_core::emargement::integration_week(year))
    resolved = velk_core::emargement::label_rentree(resolved, *first);

  SheetRows rows;
  rows.lines = velk_core::emargement::group_sessions(resolved);
  // Takes the same resolved events and pairings as the steps above, so the unit rows and the lines
  // start from the same codes.
  rows.ue = core_pairing::ue_block(units, resolved, pairings);
  co_return rows;
}

SheetServices SheetServices::of(const context::AppState& state, YearServices year, WeekLoader week_events) {
  auto sheet = [search = LookupServices::of(state)](UserSession session) {
    return ::velk::emargement::blank_sheet(search, std::move(session));
  };
  return SheetServices{.sheet = std::move(sheet),
                       .week_events = std::move(week_events),
                       .draw = {},
                       .config = state.config,
                       .cache = state.cache,
                       .year = std::move(year),
                       .http = state.http};
}

asio::awaitable<velk_core::Result<json::Object, PreviewFailure>> sheet_preview(SheetServices services,
                                                                              UserSession session,
                                                                              const std::string& session_id,
                                                                              WeekSpan span) {
  auto loading = services.week_events(session, span.key, session_id);
  auto week = co_await std::move(loading);
  if (auto* failure = std::get_if<auth::pass_health::PassAnswer>(&week)) co_return velk_core::err(PreviewFailure(*failure));
  std::vector<AgendaEvent> events = std::get<std::vector<AgendaEvent>>(std::move(week));

  auto finding = services.sheet(session);
  auto found = co_await std::move(finding);
  std::optional<StudentSheet> sheet;
  // A refused sheet does not stop the preview: `sheet` stays empty and the lines are built without
  // its units.
  if (auto* s = std::get_if<StudentSheet>(&found)) sheet = std::move(*s);

  auto building = sheet_rows(services, session, std::move(events), std::move(sheet));
  const SheetRows rows = co_await std::move(building);
  // The pictures are capped at three while `lines` below reports the full count: a week of 12
  // lines gives 3 pictures and `lines` 12. For a permitted signer, a week without lines asks for 0
  // and comes back as NothingToSign.
  auto signing = signed_column(services, session.user_id, span.key, std::min(rows.lines.size(), kPreviewLines));
  SigningOutcome outcome = co_await std::move(signing);
  if (auto* refusal = std::get_if<SigningRefusal>(&outcome)) co_return velk_core::err(PreviewFailure(*refusal));
  const SignedColumn& column = std::get<SignedColumn>(outcome);

  json::Object images = json::Object::array();
  for (const auto& image : column.images) {
    json::Object one = json::Object::object();
    one["height"] = image.height;
    one["src"] = "data:image/png;base64," + base64(image.png);
    one["width"] = image.width;
    images.push_back(std::move(one));
  }
  json::Object preview = json::Object::object();
  preview["gestures"] = column.gestures;
  preview["images"] = std::move(images);
  preview["lines"] = rows.lines.size();
  co_return preview;
}

}  // namespace velk::emargement::signing
