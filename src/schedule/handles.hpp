// The shared handles the schedule's work runs on, taken once from the
// application state: a copy shares them all (the cache, the session store,
// the intranet and feed clients with their connection pools, the
// configuration, the traffic lanes) and duplicates no setting and no
// secret, so detached work takes its own copy by value.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/auth/bridge_revival.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/context/pass_priority.hpp"
#include "src/http/client.hpp"
#include "src/session/session.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::schedule {

struct Handles {
  cache::Cache cache;
  // The signed-in sessions, which a bridge revival rewrites.
  session::SessionStore sessions;
  // The intranet's client.
  http::Client http;
  // The calendar feeds' client: no redirects, https only.
  http::Client ical_client;
  std::shared_ptr<const context::config::Config> config;
  context::pass_priority::PassPriority priority;

  // The revival of a lost bridge through `setup`, over these handles.
  auth::bridge::Reviver reviver(auth::bridge::BridgeSetup setup) const;

  static Handles of(const context::AppState& state);
};

}  // namespace velk::schedule
