/*
 * Turns failure values from the intranet, sheet and signing layers into plain responses, so that
 * routes sharing a failure also share its status and text. Each enum switch has no default: its
 * last case breaks to the return after the switch, which therefore also covers a value outside the
 * enum. Only the intranet failure needs a store, because its session may have to be dropped before
 * the answer is built.
 */
#include "src/routes/answers.hpp"

#include <string>
#include <utility>

#include "src/context/request_helpers.hpp"
#include "src/web/router.hpp"

namespace velk::routes::answers {

namespace asio = boost::asio;
namespace signing = emargement::signing;

web::Response pass(const auth::pass_health::PassAnswer& answer, bool local) {
  web::Response response = web::text(answer.status, std::string(answer.text));
  // The clearing cookie has to take the same local or hosted form as the cookie that was set,
  // which is why the flag travels with the answer.
  if (answer.clears_session_cookie) response.add_header("Set-Cookie", context::clear_session_cookie(local));
  return response;
}

asio::awaitable<web::Response> pass_failure(const session::SessionStore& sessions, context::Mode mode,
                                            const web::Headers& headers, context::models::ApiError error) {
  const bool local = mode.local;
  // A request without a session cookie passes an empty id on, so its failure is still answered in
  // the usual way.
  auto responding = auth::pass_health::respond(sessions, context::get_session_id(headers).value_or(""),
                                               auth::pass_health::PassFailure::from(std::move(error)));
  const auth::pass_health::PassAnswer answer = co_await std::move(responding);
  co_return pass(answer, local);
}

web::Response sheet_refusal(const emargement::SheetRefusal& refusal) {
  switch (refusal.kind) {
    case emargement::SheetRefusal::Kind::CannotCompose: return web::text(404, refusal.text);
    case emargement::SheetRefusal::Kind::NoProfile: return web::text(503, refusal.text);
    case emargement::SheetRefusal::Kind::LookupFailed: break;
  }
  return web::text(502, refusal.text);
}

// The 409 texts tell apart a missing signature, an expired one and nothing to sign, so a client
// that only looks at the status cannot separate these three.
web::Response signing_refusal(signing::SigningRefusal refusal) {
  switch (refusal) {
    case signing::SigningRefusal::NotAllowed: return web::status_only(404);
    case signing::SigningRefusal::NoSignature: return web::text(409, std::string(signing::kNoSignature));
    case signing::SigningRefusal::Expired: return web::text(409, std::string(signing::kExpired));
    case signing::SigningRefusal::Unreproducible: return web::text(422, std::string(signing::kUnreproducible));
    case signing::SigningRefusal::NothingToSign: return web::text(409, std::string(signing::kNothingToSign));
    case signing::SigningRefusal::Failed: break;
  }
  return web::text(500, std::string(signing::kFailed));
}

}  // namespace velk::routes::answers
