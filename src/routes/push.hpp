// The web-push routes of the hosted configuration: the VAPID public key for
// the browser, subscribing and unsubscribing a device, and the
// administrator's test message to their own devices.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/modules/push.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::push {

// The body of POST "/api/push/unsubscribe".
struct PushUnsubBody {
  std::string endpoint;

  static constexpr std::string_view json_name = "PushUnsubBody";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("endpoint", &PushUnsubBody::endpoint)};
  }
};

// Gate: session.
boost::asio::awaitable<web::Response> api_push_vapid_public_key(const context::config::Config& config,
                                                                web::Request request);
// Gate: session then body.
boost::asio::awaitable<web::Response> api_push_subscribe(const cache::Cache& cache,
                                                         const context::config::Config& config,
                                                         session::UserSession student, web::Request request);
// Gate: session then body.
boost::asio::awaitable<web::Response> api_push_unsubscribe(const cache::Cache& cache, session::UserSession student,
                                                           web::Request request);
// Gate: session; 403 for anyone who is not an administrator. `sender` holds
// the push services' client, built once with the services.
boost::asio::awaitable<web::Response> api_admin_push_test(const cache::Cache& cache,
                                                          const context::config::Config& config,
                                                          const modules::push::PushClient& sender,
                                                          session::UserSession admin, web::Request request);

}  // namespace velk::routes::push
