/*
 * Turns attendance sheet requests into calls on the emargement services and their results into
 * HTTP answers. For a single week, the key from the path is parsed first, so a bad one is refused
 * with 400 before any download or preview starts. The session is then moved into the service call,
 * and a failure comes back as a variant whose held alternative picks the status and body.
 */
#include "src/routes/sheets.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/emargement/week.hpp"
#include "src/routes/answers.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::sheets {

namespace asio = boost::asio;
namespace em = velk::emargement;
using ::velk::session::UserSession;

namespace {

web::Response file_answer(em::SheetFile file) {
  web::Response response;
  response.status = 200;
  response.set_header("content-type", std::string(file.content_type));
  response.set_header("content-disposition", "attachment; filename=\"" + file.name + "\"");
  response.body = std::move(file.body);
  return response;
}

// Tries the alternatives one after the other. The closing std::get relies on FileFailure being the
// one left, so a new kind of failure needs its own branch above it, or std::bad_variant_access is
// thrown. `local` matters for the pass answer alone.
web::Response failure_answer(const em::DownloadFailure& failure, bool local) {
  if (const auto* refusal = std::get_if<em::signing::SigningRefusal>(&failure)) return answers::signing_refusal(*refusal);
  if (const auto* refusal = std::get_if<em::SheetRefusal>(&failure)) return answers::sheet_refusal(*refusal);
  if (const auto* pass = std::get_if<auth::pass_health::PassAnswer>(&failure)) return answers::pass(*pass, local);
  if (std::get<em::FileFailure>(failure) == em::FileFailure::NoConversion) {
    return web::text(503, std::string(em::kNoConversion));
  }
  return web::text(500, std::string(em::kFillFailed));
}

}  // namespace

asio::awaitable<web::Response> api_weeks(const em::WeeksServices& services, UserSession session,
                                         web::Request /*request*/) {
  auto building = em::weeks_overview(services, std::move(session));
  const velk_core::json::Object overview = co_await std::move(building);
  co_return web::json_answer(200, overview);
}

asio::awaitable<web::Response> api_sheet(const em::signing::SheetServices& services, const context::Mode& mode,
                                         gates::SignedIn who, gates::Query<em::SheetOptions> options,
                                         web::Request request) {
  auto key = em::sheet_key(request.param("key"));
  if (!key) co_return web::text(400, std::string(em::kBadWeek));
  // Exactly "1" asks for the signed sheet; another value, such as "true", gives the unsigned one.
  const bool signed_sheet = options->signer == "1";
  auto downloading =
      em::sheet_download(services, std::move(who.session), who.session_id, std::move(*key), signed_sheet);
  auto file = co_await std::move(downloading);
  if (!file) co_return failure_answer(file.error(), mode.local);
  co_return file_answer(std::move(*file));
}

asio::awaitable<web::Response> api_sheet_signature(const em::signing::SheetServices& services,
                                                   const context::Mode& mode, std::optional<gates::SignedIn> who,
                                                   web::Request request) {
  // The test for a visitor comes first because `who` may be empty and the right-hand side reads
  // through it. This check also precedes the key's, so someone who may not sign gets 404 even for
  // a malformed week, never the 400.
  if (!who || !em::signing::may_sign(*services.config, who->session.user_id)) co_return web::status_only(404);
  auto span = velk_core::emargement::week::iso_week(request.param("key"));
  if (!span) co_return web::text(400, std::string(em::kBadWeek));
  auto previewing = em::signing::sheet_preview(services, std::move(who->session), who->session_id, std::move(*span));
  auto preview = co_await std::move(previewing);
  if (!preview) {
    const auto& failure = preview.error();
    if (const auto* pass = std::get_if<auth::pass_health::PassAnswer>(&failure)) co_return answers::pass(*pass, mode.local);
    // With the pass case gone, a signing refusal is the alternative expected here; std::get throws
    // on another one.
    co_return answers::signing_refusal(std::get<em::signing::SigningRefusal>(failure));
  }
  // Marked no-store, as the preview belongs to one signed-in user.
  co_return web::no_store(web::json_answer(200, *preview));
}

}  // namespace velk::routes::sheets
