#include "src/middleware/local.hpp"

#include <array>
#include <charconv>
#include <string>

#include "core/ascii.hpp"

namespace velk::middleware::local {

bool host_is_loopback(std::string_view host, std::uint16_t port) {
  if (port == 0) return false;
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view digits = host.substr(colon + 1);
  // The port exactly as a browser writes it: decimal, no sign, no padding.
  if (digits.empty() || digits.front() == '0') return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value != port) return false;
  // Host names are case-insensitive; the address has one spelling only.
  return name == "127.0.0.1" || velk_core::ascii::iequals(name, "localhost");
}

namespace {

bool host_allowed(const web::Request& request, const BoundPort& port) {
  const auto host = request.header("host");
  // No port given counts as one never known: nothing can match it.
  const std::uint16_t bound = port ? port->load() : 0;
  return host && web::is_header_text(*host) && host_is_loopback(*host, bound);
}

boost::asio::awaitable<web::Response> refused_host() { co_return web::status_only(403); }

}  // namespace

web::Middleware host_guard(BoundPort port) {
  // A request let through goes on as it is: no task of this layer's own.
  return [port](web::Request& request, web::Next&& next) {
    if (!host_allowed(request, port)) return refused_host();
    return next(request);
  };
}

}  // namespace velk::middleware::local
