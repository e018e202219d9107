// POST /api/internal/signal-outbox: hands out, and removes in the same step,
// the messages that another process sharing the store left in
// "signal:outbox", to a caller holding the outbox token.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::outbox {

// 404 without a configured token, 401 without the right bearer, otherwise
// 200 {"messages":[…]} head first (empty when the store fails).
boost::asio::awaitable<web::Response> api_signal_outbox(context::AppState state, web::Request request);


}  // namespace velk::routes::outbox
