// What exists in the desktop program, and who may talk to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "src/web/message.hpp"

namespace velk::middleware::local {

// True when the desktop program serves `path` (a query after '?' is
// ignored). The hosted configuration's paths are false: the phone API,
// push, sync, pairing, administration, associations, uploaded sheets,
// signature recording, reviews and the public calendar feed under "/ical/".
bool is_local_route(std::string_view path);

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
