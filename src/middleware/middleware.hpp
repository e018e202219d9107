// The middleware stack that wraps the router, outermost first: the local
// token guard (desktop program only), compression, server timing, the nonce
// and security headers, the cross-site guard and the API response policy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/middleware/csp.hpp"
#include "src/context/pass_priority.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/message.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::middleware {

// `inner` seen through `layer`.
web::Next wrap(web::Next inner, web::Middleware layer);
// `inner` seen through `layers`, the first one outermost.
web::Next wrap_all(web::Next inner, std::vector<web::Middleware> layers);

// What the layers hold, fixed when the router is built.
struct StackSettings {
  // The per-launch token; none installs no token guard (hosted configuration).
  std::optional<std::string> local_token;
  csp::Origins origins;
  context::pass_priority::PassPriority lanes;
  // The request's stored session: its cross-site token and its user id.
  context::SessionFieldLookup csrf_token;
  context::SessionFieldLookup user_id;
};

// The settings of the state: the token guard in local mode only, the
// analytics and hub origins of the configuration, the state's lanes.
StackSettings settings_for(const context::AppState& state, context::SessionFieldLookup csrf_token, context::SessionFieldLookup user_id);

// The same, with the session lookups on the session store.
StackSettings settings_for(const context::AppState& state, const session::SessionStore& sessions);

// The layers in their order, outermost first: the token guard, then
// compression, server timing and the security headers in one, then the
// cross-site guard and the API policy.
std::vector<web::Middleware> layers(StackSettings settings);

// The router inside the whole stack.
web::Next stack(web::Next router, StackSettings settings);

}  // namespace velk::middleware
