// What exists in the desktop program, and who may talk to it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "src/web/message.hpp"

namespace velk::middleware::local {

// Paths of the hosted configuration: each one alone or followed by "/".
inline constexpr std::array<std::string_view, 8> kHostedPrefixes = {
    "/api/push", "/api/pair", "/api/sync", "/api/mobile", "/api/admin", "/api/assos", "/api/fiches", "/api/signature",
};

// True when the desktop program serves `path` (a query after '?' is
// ignored). The hosted configuration's paths are false: the phone API,
// push, sync, pairing, administration, associations, uploaded sheets,
// signature recording, reviews and the public calendar feed under "/ical/".
// Known at compile time, so that the route table's own column is checked
// against it as it is built.
constexpr bool is_local_route(std::string_view path) {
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

// True when `host` (the Host header's value) names the loopback server
// itself: exactly "127.0.0.1:<port>" or "localhost:<port>".
bool host_is_loopback(std::string_view host, std::uint16_t port);

// The port the local server ended up on, known only once it is bound; 0
// until then.
using BoundPort = std::shared_ptr<const std::atomic<std::uint16_t>>;

// Refuses with a bare 403 every request whose Host is not the loopback
// server's own name and port. A page of another site that rebinds its name
// to 127.0.0.1 then reaches nothing: its requests carry its own name. Until
// the port is known (and always, when no port is given) every request is
// refused.
web::Middleware host_guard(BoundPort port);

}  // namespace velk::middleware::local
