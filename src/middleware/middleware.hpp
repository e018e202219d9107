// The middleware stack that wraps the router, outermost first: the Host
// guard and the local token guard (desktop program only), compression,
// server timing, the nonce and security headers, the cross-site guard and the
// API response policy; and the one builder of a chain of layers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/middleware/csp.hpp"
#include "src/middleware/local.hpp"
#include "src/context/pass_priority.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/message.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::middleware {

// `inner` seen through `layers`, the first one outermost. The handler it
// gives owns the layers and `inner`; handing a layer its `next` copies no
// more than a pointer.
web::Next chain(web::Next inner, std::vector<web::Middleware> layers);

// What the layers hold, fixed when the router is built.
struct StackSettings {
  // The loopback server's port for the Host guard; none installs no guard
  // (hosted configuration).
  std::optional<local::BoundPort> host_port;
  // The per-launch token; none installs no token guard (hosted configuration).
  std::optional<std::string> local_token;
  csp::Origins origins;
  context::pass_priority::PassPriority lanes;
  // The request's stored session: its cross-site token and its user id.
  context::SessionFieldLookup csrf_token;
  context::SessionFieldLookup user_id;
};

// The settings of the state: the Host and token guards in local mode only
// (the Host guard on `port`), the analytics and hub origins of the
// configuration, the state's lanes.
StackSettings settings_for(const context::AppState& state, context::SessionFieldLookup csrf_token,
                           context::SessionFieldLookup user_id, std::optional<local::BoundPort> port = std::nullopt);

// The same, with the session lookups on the session store.
StackSettings settings_for(const context::AppState& state, const session::SessionStore& sessions,
                           std::optional<local::BoundPort> port = std::nullopt);

// The layers in their order, outermost first: the Host guard (a page of
// another site that resolves its own name to 127.0.0.1 is refused before
// any layer runs), the token guard, then compression, server timing and the
// security headers in one, then the cross-site guard and the API policy.
std::vector<web::Middleware> layers(StackSettings settings);

// The router inside the whole stack.
web::Next stack(web::Next router, StackSettings settings);

}  // namespace velk::middleware
