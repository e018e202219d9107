/*
 * Connects browsers to web push: it hands out the public key, stores and removes a student's
 * devices, and lets an administrator send a test. Subscribing and testing need the push
 * configuration, while removing a device works without it. Devices are filed under the session's
 * user id, not under anything the body says.
 */
#include "src/routes/push.hpp"

#include <utility>

#include "core/push.hpp"
#include "src/modules/push.hpp"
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

// A refusal is a 200 with "ok" false, so clients must read the body and not the status alone.
web::Response refusal(std::string error) { return answer(Object{{"error", std::move(error)}, {"ok", false}}); }

}  // namespace

asio::awaitable<web::Response> api_push_vapid_public_key(const context::config::Config& config,
                                                         web::Request /*request*/) {
  const auto& push = config.push;
  // Without a configuration the key is an empty string, so the client gets the same two fields
  // either way and should test "enabled" first.
  co_return answer(Object{{"enabled", push.has_value()}, {"key", push ? push->public_key : std::string()}});
}

asio::awaitable<web::Response> api_push_subscribe(const cache::Cache& cache, const context::config::Config& config,
                                                  session::UserSession student, web::Request request) {
  // The order decides which error is seen: an unreadable body is reported even when push is off,
  // but an invalid subscription only when push is on.
  auto body = web::extract::json_body<velk_core::push::PushSubscription>(request);
  if (!body) co_return std::move(body).error();
  if (!config.push) co_return refusal("push not configured");
  if (!body->is_valid()) co_return web::text(400, "abonnement invalide");
  auto store = push::store_subscription(cache, student.user_id, std::move(*body));
  // A false result means the student has reached the limit of registered devices; nothing else is
  // reported this way.
  if (!co_await std::move(store)) co_return refusal("trop d'appareils enregistrés");
  co_return answer(Object{{"ok", true}});
}

asio::awaitable<web::Response> api_push_unsubscribe(const cache::Cache& cache, session::UserSession student,
                                                    web::Request request) {
  auto body = web::extract::json_body<PushUnsubBody>(request);
  if (!body) co_return std::move(body).error();
  auto remove = push::remove_subscription(cache, student.user_id, std::move(body->endpoint));
  // No result is checked, so the answer is the same whether or not the endpoint was registered.
  co_await std::move(remove);
  co_return answer(Object{{"ok", true}});
}

asio::awaitable<web::Response> api_admin_push_test(const cache::Cache& cache, const context::config::Config& config,
                                                   const push::PushClient& sender, session::UserSession admin,
                                                   web::Request /*request*/) {
  // Checked before the configuration, so other users get 403 and do not learn whether push is set
  // up.
  if (!config.is_admin(admin.user_id)) co_return web::status_only(403);
  if (!config.push) co_return refusal("push not configured");
  auto send = push::send_to_user(cache, *config.push, sender.client, admin.user_id,
                                 push::Payload{"VELK", "Les notifications fonctionnent.", "/planning"});
  const auto report = co_await std::move(send);
  // "ok" says that the sending ran, not that a device was reached: 0 delivered and 2 failed still
  // gives true, and the counts tell the rest.
  co_return answer(Object{
      {"delivered", report.delivered}, {"failed", report.failed}, {"ok", true}, {"pruned", report.pruned}});
}

}  // namespace velk::routes::push
