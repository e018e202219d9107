/*
 * Builds the one handler through which a request reaches the router, from settings taken out of
 * the application state. settings_for decides which guards exist, layers turns the settings into
 * middleware listed outermost first, and chain nests the router inside them. A request runs down
 * through the layers in list order, each calling its next or answering by itself, and the answer
 * comes back up in reverse.
 */
#include "src/middleware/middleware.hpp"

#include <deque>
#include <memory>
#include <utility>

#include "src/middleware/api_policy.hpp"
#include "src/middleware/around.hpp"
#include "src/context/app_state.hpp"
#include "src/middleware/compression.hpp"
#include "src/middleware/csrf.hpp"
#include "src/middleware/local_token.hpp"
#include "src/middleware/timing.hpp"

namespace velk::middleware {

namespace {

struct Step {
  web::Middleware layer;
  web::Next inner;
};

// The innermost handler and the layers around it, owned together by the
// outermost handler. Each step's `inner` points at the step inside it rather
// than sharing it.
struct Chain {
  explicit Chain(web::Next last) : innermost(std::move(last)) {}
  const web::Next innermost;
  std::deque<Step> steps;  // innermost first; never moved once placed
};

}  // namespace

// Everything lives in one shared Chain, and the handlers stored in its steps reach inward through
// raw pointers. A shared_ptr held by a step would point back at its own owner, and the Chain would
// never be freed.
web::Next chain(web::Next inner, std::vector<web::Middleware> layers) {
  auto whole = std::make_shared<Chain>(std::move(inner));
  const web::Next* innermost = &whole->innermost;
  web::Next next = [innermost](web::Request& request) { return (*innermost)(request); };
  const Step* outermost = nullptr;
  // Walks the list backwards, since a layer needs the handler inside it to exist first. For layers
  // A, B the steps become B then A, and the returned handler enters at A.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    outermost = &whole->steps.emplace_back(Step{std::move(*it), std::move(next)});
    next = [outermost](web::Request& request) { return outermost->layer(request, outermost->inner); };
  }
  if (outermost == nullptr) return [innermost, whole](web::Request& request) { return (*innermost)(request); };
  return [outermost, whole](web::Request& request) { return outermost->layer(request, outermost->inner); };
}

StackSettings settings_for(const context::AppState& state, context::SessionFieldLookup csrf_token,
                           context::SessionFieldLookup user_id, std::optional<local::BoundPort> port) {
  StackSettings settings;
  if (state.local) {
    settings.host_port = std::move(port);
    // Read without a check: local mode requires the state to hold a token.
    settings.local_token = *state.local_token;
  }
  settings.origins.hub = state.config->addresses.hub_base;
  settings.origins.analytics = state.config->analytics.origin;
  settings.origins.tiles = state.config->tiles.policy_origin();
  settings.lanes = state.priority;
  settings.csrf_token = std::move(csrf_token);
  settings.user_id = std::move(user_id);
  return settings;
}

StackSettings settings_for(const context::AppState& state, const session::SessionStore& sessions,
                           std::optional<local::BoundPort> port) {
  return settings_for(state, context::session_csrf_token(sessions), context::session_user_id(sessions), std::move(port));
}

std::vector<web::Middleware> layers(StackSettings settings) {
  std::vector<web::Middleware> out;
  // The test is on the optional alone: a port that is present but null still installs the guard.
  if (settings.host_port) out.push_back(local::host_guard(std::move(*settings.host_port)));
  if (settings.local_token) out.push_back(local::local_guard(std::move(*settings.local_token)));
  // Compression, timing and the security headers only edit the answer on
  // its way out: one frame for the three.
  out.push_back(around(compression::Compression{}, timing::ServerTiming{}, csp::SecurityHeaders(settings.origins)));
  out.push_back(csrf::guard(std::move(settings.csrf_token)));
  out.push_back(api_response_policy(std::move(settings.lanes), std::move(settings.user_id)));
  return out;
}

web::Next stack(web::Next router, StackSettings settings) { return chain(std::move(router), layers(std::move(settings))); }

}  // namespace velk::middleware
