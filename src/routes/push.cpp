#include "src/routes/push.hpp"

#include <utility>

#include "core/ascii.hpp"
#include "core/push.hpp"
#include "src/modules/push.hpp"
#include "src/request_helpers.hpp"

// GCC 12 pairs Asio's coroutine frame allocation with the frame's sized
// delete and reports them as mismatched; they are the matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velk::routes::api {

namespace asio = boost::asio;
namespace push = velk::modules::push;
using velk_core::json::Object;

namespace {

web::Response answer(const Object& body) {
  web::Response r = web::json_text(200, body.dump());
  r.set_header("Cache-Control", "private, no-store");
  return r;
}

web::Response refusal(std::string error) { return answer(Object{{"error", std::move(error)}, {"ok", false}}); }

bool is_json_media_type(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  media = trim_blanks(media);
  const std::string lower = velk_core::ascii::to_lower(media);
  if (lower == "application/json") return true;
  return lower.starts_with("application/") && lower.ends_with("+json");
}

}  // namespace

web::Response json_shape_refusal(std::string_view message) {
  return web::text(422, "Failed to deserialize the JSON body into the target type: " + std::string(message));
}

velk_core::Result<velk_core::json::Value, web::Response> json_body(const web::Request& request) {
  const auto type = request.header("content-type");
  if (!type || !is_json_media_type(*type)) {
    return velk_core::err(web::text(415, "Expected request with `Content-Type: application/json`"));
  }
  auto doc = velk_core::json::parse(request.body);
  if (!doc) {
    // A repeated key is well-formed JSON of the wrong shape.
    if (doc.error().message.starts_with("duplicate field")) return velk_core::err(json_shape_refusal(doc.error().message));
    return velk_core::err(web::text(400, "Failed to parse the request body as JSON: " + doc.error().message));
  }
  return std::move(*doc);
}

asio::awaitable<web::Response> api_push_vapid_public_key(AppState state, web::Request request) {
  auto lookup = get_user_session(request.headers, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  const auto& config = state.config.push;
  co_return answer(Object{{"enabled", config.has_value()}, {"key", config ? config->public_key : std::string()}});
}

asio::awaitable<web::Response> api_push_subscribe(AppState state, web::Request request) {
  auto body = json_body_as<velk_core::push::PushSubscription>(request);
  if (!body) co_return std::move(body).error();
  auto lookup = get_user_session(request.headers, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  if (!state.config.push) co_return refusal("push not configured");
  if (!body->is_valid()) co_return web::text(400, "abonnement invalide");
  auto store = push::store_subscription(state.cache, session->user_id, std::move(*body));
  if (!co_await std::move(store)) co_return refusal("trop d'appareils enregistrés");
  co_return answer(Object{{"ok", true}});
}

asio::awaitable<web::Response> api_push_unsubscribe(AppState state, web::Request request) {
  auto body = json_body_as<PushUnsubBody>(request);
  if (!body) co_return std::move(body).error();
  auto lookup = get_user_session(request.headers, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  auto remove = push::remove_subscription(state.cache, session->user_id, std::move(body->endpoint));
  co_await std::move(remove);
  co_return answer(Object{{"ok", true}});
}

asio::awaitable<web::Response> api_admin_push_test(AppState state, http::Client client, web::Request request) {
  auto lookup = get_user_session(request.headers, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  if (!state.config.is_admin(session->user_id)) co_return web::status_only(403);
  if (!state.config.push) co_return refusal("push not configured");
  auto send = push::send_to_user(state.cache, *state.config.push, std::move(client), session->user_id,
                                 push::Payload{"VELK", "Les notifications fonctionnent.", "/planning"});
  const auto report = co_await std::move(send);
  co_return answer(Object{
      {"delivered", report.delivered}, {"failed", report.failed}, {"ok", true}, {"pruned", report.pruned}});
}

web::Handler bind_admin_push_test(const AppState& state) {
  return [state, client = push::push_client(state)](web::Request r) {
    return api_admin_push_test(state, client, std::move(r));
  };
}

}  // namespace velk::routes::api
