// POST /api/internal/signal-outbox: hands out, and removes in the same step,
// the messages that another process sharing the store left in
// "signal:outbox", to a caller holding the outbox token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/web/message.hpp"

namespace velk::routes::outbox {

// Gate: none; the outbox token is the credential. 404 without a
// configured token, 401 without the right bearer, otherwise 200
// {"messages":[…]} head first (empty when the store fails).
boost::asio::awaitable<web::Response> api_signal_outbox(const context::config::Config& config,
                                                        const cache::Cache& cache, web::Request request);


}  // namespace velk::routes::outbox
