#include "src/middleware/local_token.hpp"

#include <sodium.h>

#include "core/ascii.hpp"
#include "src/context/request_helpers.hpp"

namespace velk::middleware::local {

namespace {

namespace asio = boost::asio;

// In constant time, so that timing tells a page nothing of the token. Only
// the length (fixed for every token) can show.
bool same_token(std::string_view presented, const std::string& expected) {
  return presented.size() == expected.size() && sodium_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

bool presents(const web::Headers& headers, const std::string& expected) {
  if (expected.empty()) return false;
  if (auto header = context::readable_header(headers, "x-velk-local"); header && same_token(*header, expected)) return true;
  auto cookie = cookie_token(headers);
  return cookie && same_token(*cookie, expected);
}

asio::awaitable<web::Response> refused_without_token() { co_return web::status_only(403); }

}  // namespace

bool needs_local_token(std::string_view path) {
  if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  return path == "/api" || path.starts_with("/api/");
}

std::optional<std::string> cookie_token(const web::Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!velk_core::ascii::iequals(name, "cookie") || !web::is_header_text(value)) continue;
    if (auto token = context::cookie_value(value, "velk_local=")) return std::string(*token);
  }
  return std::nullopt;
}

web::Middleware local_guard(std::string expected) {
  // A request let through goes on as it is: no task of this layer's own.
  return [expected = std::move(expected)](web::Request& request, web::Next&& next) {
    if (needs_local_token(request.path) && !presents(request.headers, expected)) return refused_without_token();
    return next(request);
  };
}

}  // namespace velk::middleware::local
