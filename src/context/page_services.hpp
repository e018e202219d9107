// What every signed-in page reads besides its own data: the configuration
// (analytics, administrators), the cache and the lookups behind the
// student's traits, and the session store that keeps the cross-site token.
#pragma once

#include <memory>

#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/context/telemetry.hpp"
#include "src/session/session.hpp"

namespace velk::context {

struct PageServices {
  cache::Cache cache;
  session::SessionStore sessions;
  std::shared_ptr<const config::Config> config;
  telemetry::TraitSources traits;
};

}  // namespace velk::context
