#include "src/middleware/middleware.hpp"

#include "src/middleware/api_policy.hpp"
#include "src/middleware/around.hpp"
#include "src/context/app_state.hpp"
#include "src/middleware/compression.hpp"
#include "src/middleware/csrf.hpp"
#include "src/middleware/local_token.hpp"
#include "src/middleware/timing.hpp"

namespace velk::middleware {

web::Handler wrap(web::Handler inner, web::Middleware layer) {
  return [inner = std::move(inner), layer = std::move(layer)](web::Request request) {
    return layer(std::move(request), inner);
  };
}

web::Handler wrap_all(web::Handler inner, std::vector<web::Middleware> layers) {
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

web::Handler stack(web::Handler router, StackSettings settings) {
  return wrap_all(std::move(router), layers(std::move(settings)));
}

}  // namespace velk::middleware
