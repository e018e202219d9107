#include "src/middleware/middleware.hpp"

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

}  // namespace

web::Next wrap(web::Next inner, web::Middleware layer) {
  auto step = std::make_shared<const Step>(Step{std::move(layer), std::move(inner)});
  return [step](web::Request& request) {
    // The layer's `next` points at the inner step, which `step` holds for
    // as long as this one runs: a pointer is all it copies.
    const web::Next* inner = &step->inner;
    return step->layer(request, [inner](web::Request& r) { return (*inner)(r); });
  };
}

web::Next wrap_all(web::Next inner, std::vector<web::Middleware> layers) {
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) inner = wrap(std::move(inner), std::move(*it));
  return inner;
}

StackSettings settings_for(const context::AppState& state, context::SessionFieldLookup csrf_token, context::SessionFieldLookup user_id) {
  StackSettings settings;
  if (state.local) settings.local_token = state.local_token;
  settings.origins.hub = state.config.addresses.hub_base;
  settings.origins.analytics = state.config.analytics.origin;
  settings.origins.tiles = state.config.tiles.policy_origin();
  settings.lanes = state.priority;
  settings.csrf_token = std::move(csrf_token);
  settings.user_id = std::move(user_id);
  return settings;
}

StackSettings settings_for(const context::AppState& state, const session::SessionStore& sessions) {
  return settings_for(state, context::session_csrf_token(sessions), context::session_user_id(sessions));
}

std::vector<web::Middleware> layers(StackSettings settings) {
  std::vector<web::Middleware> out;
  if (settings.local_token) out.push_back(local::local_guard(std::move(*settings.local_token)));
  // Compression, timing and the security headers only edit the answer on
  // its way out: one frame for the three.
  out.push_back(around(compression::Compression{}, timing::ServerTiming{}, csp::SecurityHeaders(settings.origins)));
  out.push_back(csrf::guard(std::move(settings.csrf_token)));
  out.push_back(api_response_policy(std::move(settings.lanes), std::move(settings.user_id)));
  return out;
}

web::Next stack(web::Next router, StackSettings settings) {
  return wrap_all(std::move(router), layers(std::move(settings)));
}

}  // namespace velk::middleware
