#include "src/routes/push.hpp"

#include <utility>

#include "core/ascii.hpp"
#include "core/push.hpp"
#include "src/modules/push.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/answers.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::push {

namespace asio = boost::asio;
namespace push = velk::modules::push;
using velk_core::json::Object;

namespace {

web::Response answer(const Object& body) {
  web::Response r = web::json_answer(200, body);
  r.set_header("Cache-Control", "private, no-store");
  return r;
}

web::Response refusal(std::string error) { return answer(Object{{"error", std::move(error)}, {"ok", false}}); }

}  // namespace

asio::awaitable<web::Response> api_push_vapid_public_key(context::AppState state, web::Request request) {
  auto lookup = context::get_user_session(request, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  const auto& config = state.config->push;
  co_return answer(Object{{"enabled", config.has_value()}, {"key", config ? config->public_key : std::string()}});
}

asio::awaitable<web::Response> api_push_subscribe(context::AppState state, web::Request request) {
  auto lookup = answers::signed_in_then_body(request, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return session.error();
  auto body = web::extract::json_body<velk_core::push::PushSubscription>(request);
  if (!body) co_return std::move(body).error();
  if (!state.config->push) co_return refusal("push not configured");
  if (!body->is_valid()) co_return web::text(400, "abonnement invalide");
  auto store = push::store_subscription(state.cache, session->user_id, std::move(*body));
  if (!co_await std::move(store)) co_return refusal("trop d'appareils enregistrés");
  co_return answer(Object{{"ok", true}});
}

asio::awaitable<web::Response> api_push_unsubscribe(context::AppState state, web::Request request) {
  auto lookup = answers::signed_in_then_body(request, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return session.error();
  auto body = web::extract::json_body<PushUnsubBody>(request);
  if (!body) co_return std::move(body).error();
  auto remove = push::remove_subscription(state.cache, session->user_id, std::move(body->endpoint));
  co_await std::move(remove);
  co_return answer(Object{{"ok", true}});
}

asio::awaitable<web::Response> api_admin_push_test(context::AppState state, modules::push::PushClient sender, web::Request request) {
  auto lookup = context::get_user_session(request, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  if (!state.config->is_admin(session->user_id)) co_return web::status_only(403);
  if (!state.config->push) co_return refusal("push not configured");
  auto send = push::send_to_user(state.cache, *state.config->push, sender.client, session->user_id,
                                 push::Payload{"VELK", "Les notifications fonctionnent.", "/planning"});
  const auto report = co_await std::move(send);
  co_return answer(Object{
      {"delivered", report.delivered}, {"failed", report.failed}, {"ok", true}, {"pruned", report.pruned}});
}

}  // namespace velk::routes::push
