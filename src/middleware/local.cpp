#include "src/middleware/local.hpp"

#include <array>
#include <charconv>
#include <string>

namespace velk::local {

namespace {

// Paths of the hosted configuration: each one alone or followed by "/".
constexpr std::array<std::string_view, 8> kHostedPrefixes = {
    "/api/push", "/api/pair", "/api/sync", "/api/mobile", "/api/admin", "/api/assos", "/api/fiches", "/api/signature",
};

// A header counts only when its value is made of tabs and visible ASCII.
bool is_plain_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_local_route(std::string_view path) {
  path = path.substr(0, path.find('?'));
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.ends_with("/reviews")) return false;
  for (std::string_view prefix : kHostedPrefixes) {
    if (path == prefix) return false;
    if (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/') return false;
  }
  return !path.starts_with("/ical/");
}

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
  return name == "127.0.0.1" || ascii_iequals(name, "localhost");
}

namespace {

bool host_allowed(const web::Request& request, const BoundPort& port) {
  const auto host = request.header("host");
  // No port given counts as one never known: nothing can match it.
  const std::uint16_t bound = port ? port->load() : 0;
  return host && is_plain_header_value(*host) && host_is_loopback(*host, bound);
}

boost::asio::awaitable<web::Response> refused() { co_return web::status_only(403); }

}  // namespace

web::Middleware host_guard(BoundPort port) {
  // A request let through goes on as it is: no task of this layer's own.
  return [port](web::Request&& request, web::Next&& next) {
    if (!host_allowed(request, port)) return refused();
    return next(std::move(request));
  };
}

}  // namespace velk::local
