/*
 * Hands the queued messages over in one JSON answer. Draining removes what it returns, so both
 * token checks must come first: a refused caller would otherwise empty the queue.
 */
#include "src/routes/outbox.hpp"

#include <string>
#include <vector>

#include "core/json.hpp"
#include "src/context/request_helpers.hpp"
#include "src/modules/outbox.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::outbox {

namespace asio = boost::asio;

asio::awaitable<web::Response> api_signal_outbox(const context::config::Config& config, const cache::Cache& cache,
                                                 web::Request request) {
  const std::string& token = config.signal_outbox_token;
  // An unset token ends here, so an empty setting is never compared with what the caller sent.
  if (token.empty()) co_return web::status_only(404);
  if (!context::bearer_matches(request, token)) co_return web::status_only(401);
  auto drain = modules::outbox::drain(cache);
  std::vector<std::string> messages = co_await std::move(drain);
  velk_core::json::Object answer = {{"messages", std::move(messages)}};
  co_return web::json_answer(200, answer);
}

}  // namespace velk::routes::outbox
