/*
 * Takes a student's answer for an untitled unit from JSON to storage and replies with the
 * remaining gaps. The body and its title are checked here, and everything that depends on the
 * student's sheet is left to the pairing service. That service can fail in two ways, with a sheet
 * refusal or a pairing refusal, and each kind has its own translation into a status and text.
 */
#include "src/routes/emargement_pairing.hpp"

#include <string>
#include <utility>
#include <variant>

#include "core/emargement/pairing.hpp"
#include "src/routes/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::emargement_pairing {

namespace asio = boost::asio;
namespace ue_pairing = emargement::ue_pairing;

namespace {

// 422 is for an answer that does not fit, 429 for too many writes, and 409 for too many titles,
// which takes the return after the switch.
web::Response refusal_answer(ue_pairing::Refusal refusal) {
  switch (refusal) {
    case ue_pairing::Refusal::BadShape: return web::text(422, std::string(ue_pairing::kBadShape));
    case ue_pairing::Refusal::NotOnSheet: return web::text(422, std::string(ue_pairing::kNotOnSheet));
    case ue_pairing::Refusal::TooManyWrites: return web::text(429, std::string(ue_pairing::kTooManyWrites));
    case ue_pairing::Refusal::TooManyTitles: break;
  }
  return web::text(409, std::string(ue_pairing::kTooManyTitles));
}

}  // namespace

asio::awaitable<web::Response> api_ue_pairing(const ue_pairing::PairingServices& services,
                                              session::UserSession session, web::Request request) {
  // One answer for every body the page could not have sent: whatever the
  // reason, the student can only retry.
  auto body = web::extract::json_body<ue_pairing::Answer>(request);
  if (!body) co_return web::text(400, std::string(ue_pairing::kUnreadable));
  // A title that yields no key has nothing to be stored under, so it is turned down before the
  // service is called.
  if (!velk_core::emargement::pairing::title_key(body->title)) co_return web::text(400, std::string(ue_pairing::kNoTitle));

  auto saving = ue_pairing::save_answer(services, std::move(session), std::move(*body));
  auto saved = co_await std::move(saving);
  if (!saved) {
    const auto& failure = saved.error();
    // Sheet refusals go through the shared translation, so they read the same here as on the other
    // routes that use it.
    if (const auto* refusal = std::get_if<emargement::SheetRefusal>(&failure)) {
      co_return answers::sheet_refusal(*refusal);
    }
    // Relies on the failure being one of exactly two kinds: a further alternative in the variant
    // would make this get throw, so it would need its own branch above.
    co_return refusal_answer(std::get<ue_pairing::Refusal>(failure));
  }
  // The gaps come back as ready JSON text, so they are sent without being serialised again.
  co_return web::json_text(200, ue_pairing::gaps_answer(*saved));
}

}  // namespace velk::routes::emargement_pairing
