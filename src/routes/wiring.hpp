// The services that route handlers take beyond the application state,
// built from the state's configuration and its transport seams (unless
// `transport` is given): the login's sign-in lookups and the
// classic-ASP bridge set-up used by revival and the keep-alive.
#pragma once

#include <optional>

#include "src/context/app_state.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/routes/auth.hpp"
#include "src/routes/pair.hpp"

namespace velk::routes::wiring {

// The login's services: the sign-on hosts of the configuration, the Moodle
// token and the hub refresh on their own clients.
auth::LoginServices login_services(const AppState& state, std::optional<http::ClientOptions> transport = std::nullopt);

// The bridge hand-over on the configured intranet.
velk::auth::bridge::BridgeSetup bridge_setup(const AppState& state, std::optional<http::ClientOptions> transport = std::nullopt);

// The phone pairing's intranet and calendar steps.
pair::PhoneSteps phone_steps(const AppState& state, std::optional<http::ClientOptions> transport = std::nullopt);

}  // namespace velk::routes::wiring
