/*
 * Lets admitted users read and change their signature library over JSON. Each route first reduces
 * the caller to an admitted user id, and without one it answers 404 before touching the library.
 * Successful operations all yield the library as it then stands, so list, save and forget share
 * one answer format. Failures of a save are sorted into statuses by `save_refusal`.
 */
#include "src/routes/signature.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/json.hpp"
#include "src/support/log.hpp"
#include "src/web/answers.hpp"
#include "src/web/router.hpp"

namespace velk::routes::signature {

namespace asio = boost::asio;
namespace json = velk_core::json;
namespace library = emargement::signature;
using velk_core::signature::capture::SignatureCapture;

namespace {

constexpr std::string_view kLog = "velk::routes::signature";

// Marked no-store, since the library is personal and changes with each save or deletion.
web::Response library_answer(const library::SignatureLibrary& lib) {
  return web::no_store(web::json_answer(200, library::rendered(lib)));
}

// The token is for code to test, the message for people to read.
web::Response refusal(int status, std::string_view token, std::string message) {
  json::Object body = {{"error", std::string(token)}, {"message", std::move(message)}};
  return web::json_answer(status, body);
}

// A store error starts at 503 and is lowered to 422 for a bad capture or 409 for too many
// signatures, so a kind added later is reported as 503 until it gets its own line. The final
// std::get expects StoreError to be the alternative left.
web::Response save_refusal(const library::SaveFailure& failure) {
  if (std::holds_alternative<library::TooManySaves>(failure)) return web::text(429, "Trop d'enregistrements d'affilée.");
  if (const auto* unusable = std::get_if<library::Unusable>(&failure)) return refusal(422, "unusable", unusable->message);
  const auto& error = std::get<library::StoreError>(failure);
  int status = 503;
  if (error.kind == library::StoreError::Capture) status = 422;
  if (error.kind == library::StoreError::TooMany) status = 409;
  return refusal(status, error.token(), error.display_text());
}

// The signed-in user when the signature users admit them.
std::optional<std::string> admitted_user(const library::SignatureStore& store, std::optional<gates::SignedIn> who) {
  // An absent caller must be tested first, as the second test reads the session. Both cases give
  // the same empty result, so the routes cannot tell them apart.
  if (!who || !store.admits(who->session.user_id)) return std::nullopt;
  return std::move(who->session.user_id);
}

// `body` is a reference held across suspensions, so the caller must keep the request alive until
// this finishes; the route does so by awaiting it with the request in its own frame.
asio::awaitable<web::Response> save(const library::SignatureStore& store, std::string user_id, const std::string& body) {
  auto parsed = json::from_string<SignatureCapture>(body);
  if (!parsed) {
    // Logs the parser's message and not the payload, which is a person's signature.
    support::log::debug(kLog, "signature payload rejected", {{"error", parsed.error().message}});
    co_return web::text(400, "Capture illisible.");
  }
  auto saving = store.save(std::move(user_id), std::move(*parsed));
  auto saved = co_await std::move(saving);
  if (!saved) co_return save_refusal(saved.error());
  co_return library_answer(*saved);
}

}  // namespace

asio::awaitable<web::Response> api_signature_route(const library::SignatureStore& store,
                                                   std::optional<gates::SignedIn> who, web::Request request) {
  std::optional<std::string> user = admitted_user(store, std::move(who));
  if (!user) co_return web::status_only(404);
  // Read only for a user let in: the 404 above is given from the head.
  auto reading = web::read_body(request);
  // A value here is a refusal to send back as it is; an empty result means the body can be used.
  auto refused = co_await std::move(reading);
  if (refused) co_return std::move(*refused);
  const std::string& method = request.method;
  if (method == "POST") {
    auto saving = save(store, std::move(*user), request.body);
    co_return co_await std::move(saving);
  }
  // HEAD takes the same path as GET. Other methods get the 404 an outsider would see, but only
  // after the body has been read.
  if (method != "GET" && method != "HEAD" && method != "DELETE") co_return web::status_only(404);
  // Just one branch runs, so the user id is moved once. Both calls must return the same type for
  // this expression to compile.
  auto answering = method == "DELETE" ? store.forget_all(std::move(*user)) : store.library(std::move(*user));
  const library::SignatureLibrary lib = co_await std::move(answering);
  co_return library_answer(lib);
}

asio::awaitable<web::Response> api_signature_one_route(const library::SignatureStore& store,
                                                       std::optional<gates::SignedIn> who, web::Request request) {
  std::optional<std::string> user = admitted_user(store, std::move(who));
  // A method other than DELETE gets the same 404 as a caller who is not admitted.
  if (!user || request.method != "DELETE") co_return web::status_only(404);
  auto forgetting = store.forget_one(std::move(*user), std::string(request.param("id")));
  const library::SignatureLibrary lib = co_await std::move(forgetting);
  co_return library_answer(lib);
}

}  // namespace velk::routes::signature
