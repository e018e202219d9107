/*
 * Copies the shared handles out of the application state and builds from them the reviver that
 * bridge calls retry through.
 */
#include "src/schedule/handles.hpp"

#include <utility>

#include "src/context/app_state.hpp"

namespace velk::schedule {

auth::bridge::Reviver Handles::reviver(auth::bridge::BridgeSetup setup) const {
  return {sessions, cache, std::move(setup), {}};
}

Handles Handles::of(const context::AppState& state) {
  // The values follow the field order; both clients have the same type, so a swap would still
  // compile.
  return {state.cache, state.sessions, state.http, state.ical_client, state.config, state.priority};
}

}  // namespace velk::schedule
