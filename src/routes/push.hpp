// The web-push routes of the hosted configuration: the VAPID public key for
// the browser, subscribing and unsubscribing a device, and the
// administrator's test message to their own devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/http/client.hpp"
#include "src/modules/push.hpp"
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

boost::asio::awaitable<web::Response> api_push_vapid_public_key(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_push_subscribe(context::AppState state, web::Request request);
boost::asio::awaitable<web::Response> api_push_unsubscribe(context::AppState state, web::Request request);
// `sender` holds the push services' client, built once with the services.
boost::asio::awaitable<web::Response> api_admin_push_test(context::AppState state, modules::push::PushClient sender,
                                                          web::Request request);

}  // namespace velk::routes::push
