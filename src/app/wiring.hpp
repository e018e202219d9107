// The services that route handlers take beyond the application state,
// built from the state's configuration and its transport seams (unless
// `transport` is given): the login's sign-in lookups and the phone
// pairing's steps. The bridge hand-over they rest on is the bridge module's.
#pragma once

#include <optional>

#include "src/context/app_state.hpp"
#include "src/routes/auth.hpp"
#include "src/routes/pair.hpp"

namespace velk::app::wiring {

// The login's services: the sign-on hosts of the configuration, the Moodle
// token and the hub refresh on their own clients.
routes::auth::LoginServices login_services(const context::AppState& state,
                                           std::optional<http::ClientOptions> transport = std::nullopt);

// The phone pairing's intranet and calendar steps.
routes::pair::PhoneSteps phone_steps(const context::AppState& state,
                                     std::optional<http::ClientOptions> transport = std::nullopt);

}  // namespace velk::app::wiring
