#include "src/routes/outbox.hpp"

#include <string>
#include <vector>

#include <sodium.h>

#include "core/json.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::outbox {

namespace asio = boost::asio;

bool bearer_matches(const web::Request& request, std::string_view token) {
  if (token.empty()) return false;
  const auto header = context::readable_header(request.headers, "authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header || header->size() != kScheme.size() + token.size() || !header->starts_with(kScheme)) return false;
  const std::string_view presented = header->substr(kScheme.size());
  return sodium_memcmp(presented.data(), token.data(), token.size()) == 0;
}

asio::awaitable<web::Response> api_signal_outbox(context::AppState state, web::Request request) {
  const std::string& token = state.config->signal_outbox_token;
  if (token.empty()) co_return web::status_only(404);
  if (!bearer_matches(request, token)) co_return web::status_only(401);
  auto drain = state.cache.list_drain(std::string(kSignalOutboxKey));
  std::vector<std::string> messages = co_await std::move(drain);
  velk_core::json::Object answer = {{"messages", std::move(messages)}};
  co_return web::json_answer(200, answer);
}

}  // namespace velk::routes::outbox
