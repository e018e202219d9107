// Signing in from the login page, and the two small routes around it.
//
// POST "/auth/login-stream" checks the form, counts the attempt and answers
// at once with an event stream; a detached task signs in on the student's
// behalf (`velk::auth::login::start_sign_in`) and reports each step as one
// "data: n:label" frame, ending with "done:<handoff token>" or
// "error:<message>". GET "/auth/handoff" trades that one-time token for
// the session cookie; GET "/auth/logout" forgets the session.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/auth/login.hpp"
#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::auth {

// What the login needs beyond the application state, under the name the
// route table builds it by.
using LoginServices = velk::auth::login::Services;

boost::asio::awaitable<web::Response> login_stream(const context::AppState& state, const LoginServices& services,
                                                   const velk::auth::login::Steps& steps, web::Request request);
boost::asio::awaitable<web::Response> handoff(const context::AppState& state, web::Request request);
boost::asio::awaitable<web::Response> logout(const context::AppState& state, web::Request request);

}  // namespace velk::routes::auth
