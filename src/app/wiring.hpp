// The services that route handlers take, each built once from the
// application state: the state's own handles, the login's sign-in lookups,
// the sign-out, the phone pairing's steps, the phone API's, the bridge
// hand-over, the week loader's and the attendance sheets' services, the
// rooms', the directory photos', the statistics', the profile build's and
// the push client. Clients built here take the state's transport seams
// (unless `transport` is given).
#pragma once

#include <optional>

#include "src/context/app_state.hpp"
#include "src/auth/sign_out.hpp"
#include "src/modules/phone.hpp"
#include "src/routes/sign_in.hpp"
#include "src/schedule/phone_year.hpp"

namespace velk::app::wiring {

// The login's services: the sign-on hosts of the configuration, the Moodle
// token and the hub refresh on their own clients.
routes::sign_in::LoginServices login_services(const context::AppState& state,
                                           std::optional<http::ClientOptions> transport = std::nullopt);

// The sign-in's intranet and calendar steps (the bridge, the calendar
// address, the saved feed, the feed token's re-arming), which the login and
// phone pairing both take.
velk::auth::login::Steps sign_in_steps(const context::AppState& state,
                                       std::optional<http::ClientOptions> transport = std::nullopt);

// Signing out: the session and the student's own cache keys (the grades
// report).
velk::auth::SignOut sign_out(const context::AppState& state);

// The phone API's services: its checks on the state's cache, client and
// configuration, and the phone year's steps with `scan` (tests give their
// own).
modules::phone::PhoneServices phone_services(const context::AppState& state, schedule::PhoneScanServices scan);

}  // namespace velk::app::wiring
