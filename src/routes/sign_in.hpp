// Signing in from the login page, and the two small routes around it.
//
// POST "/auth/login-stream" checks the form, counts the attempt and answers
// at once with an event stream; a detached task signs in on the student's
// behalf (`auth::login::start_sign_in`) and reports each step as one
// "data: n:label" frame, ending with "done:<handoff token>" or
// "error:<message>". GET "/auth/handoff" trades that one-time token for
// the session cookie; GET "/auth/logout" forgets the session.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/auth/login.hpp"
#include "src/auth/sign_out.hpp"
#include "src/context/app_state.hpp"
#include "src/routes/gates.hpp"
#include "src/web/message.hpp"

namespace velk::routes::sign_in {

// What the login works with, under the name the route table builds it by.
using LoginServices = auth::login::Services;

// The query of GET "/auth/handoff".
struct HandoffQuery {
  std::string t;
  static constexpr std::string_view json_name = "HandoffQuery";
  static constexpr auto json_fields() { return std::tuple{velk_core::json::field("t", &HandoffQuery::t)}; }
};

// Gate: none (the form is the caller's only credential).
boost::asio::awaitable<web::Response> login_stream(const LoginServices& services, const auth::login::Steps& steps,
                                                   const context::Mode& mode, web::Request request);
// Gate: none; the token is the credential.
boost::asio::awaitable<web::Response> handoff(const LoginServices& services, const context::Mode& mode,
                                              gates::Query<HandoffQuery> query, web::Request request);
// Gate: none: the cookie's session goes even when its record cannot be read.
boost::asio::awaitable<web::Response> logout(const auth::SignOut& sign_out, const context::Mode& mode,
                                             web::Request request);

}  // namespace velk::routes::sign_in
