// The middleware stack that wraps the router, outermost first: the local
// token guard (desktop program only), compression, server timing, the nonce
// and security headers, the cross-site guard and the API response policy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "src/api_policy.hpp"
#include "src/csp.hpp"
#include "src/csrf.hpp"
#include "src/web/message.hpp"

namespace velk::middleware {

// `inner` seen through `layer`.
web::Handler wrap(web::Handler inner, web::Middleware layer);
// `inner` seen through `layers`, the first one outermost.
web::Handler wrap_all(web::Handler inner, std::vector<web::Middleware> layers);

struct StackSettings {
  // The per-launch token; none installs no token guard (hosted configuration).
  std::optional<std::string> local_token;
  csp::Origins origins;
  csrf::SessionTokenLookup session_token;
  ForegroundMark foreground;
};

// The six layers in their order, outermost first.
std::vector<web::Middleware> layers(StackSettings settings);

// The router inside the whole stack.
web::Handler stack(web::Handler router, StackSettings settings);

}  // namespace velk::middleware
