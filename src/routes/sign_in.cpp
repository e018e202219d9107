/*
 * Carries a sign-in across two requests. The first checks and admits the form, starts the sign-in
 * and returns its stream while the work goes on; the second claims the resulting token and sets
 * the session cookie. Refusals from the login code are turned into short plain-text answers by the
 * helpers at the top. Handoff and logout finish with a 303, which makes the browser fetch the next
 * page with GET.
 */
#include "src/routes/sign_in.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "src/context/request_helpers.hpp"
#include "src/support/random_id.hpp"
#include "src/web/event_stream.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::sign_in {

namespace {

namespace asio = boost::asio;
namespace login = auth::login;

// A wrong content type has its own refusal; other problems pass their reason on.
web::Response form_problem(const login::FormProblem& problem) {
  if (problem.wrong_type) return web::extract::form_type_refusal();
  return web::extract::form_refusal(problem.reason);
}

web::Response refusal(login::Refusal refusal) {
  // There is no default branch, so a compiler can warn when a new refusal lacks a case.
  // InvalidUsername leaves the switch and takes the return below it.
  switch (refusal) {
    case login::Refusal::TooManyAttempts:
      return web::text(429, "Trop de tentatives. Réessaie dans une minute.");
    case login::Refusal::MissingCredentials:
      return web::text(400, "Missing credentials");
    case login::Refusal::TooLong:
      return web::text(400, "Credentials too long");
    case login::Refusal::InvalidUsername:
      break;
  }
  return web::text(400, "Invalid username");
}

web::Response handoff_failure(login::HandoffFailure failure) {
  if (failure == login::HandoffFailure::NoSession) return web::text(401, "Session introuvable.");
  return web::text(401, "Session expirée, reconnecte-toi.");
}

// The name of the client for the rate limit (the shared rule: forwarding
// headers count only in the hosted form, walked past trusted proxies).
std::string client_ip(const LoginServices& services, const context::Mode& mode, const web::Request& request) {
  return context::client_ip(request.headers, context::peer_address(request), *services.config, mode.local);
}

}  // namespace

asio::awaitable<web::Response> login_stream(const LoginServices& services, const login::Steps& steps,
                                            const context::Mode& mode, web::Request request) {
  auto form = login::read_form(request);
  if (!form) co_return form_problem(form.error());
  // Must come before the sign-in starts: the attempt has to be admitted first, and the form's
  // fields are moved away further down. An empty result means admitted.
  auto admitting = login::admit(services.cache, client_ip(services, mode, request), *form);
  const auto refused = co_await std::move(admitting);
  if (refused) co_return refusal(*refused);

  auto executor = co_await asio::this_coro::executor;
  const web::EventStream stream(executor, login::kStreamRoom);
  // Not awaited, so the response goes out while the steps are still being reported to the stream.
  // Username and password are moved out here; the form must not be read afterwards.
  login::start_sign_in(services, steps, std::move(form->username), std::move(form->password), stream);
  co_return stream.response();
}

asio::awaitable<web::Response> handoff(const LoginServices& services, const context::Mode& mode,
                                       gates::Query<HandoffQuery> query, web::Request /*request*/) {
  // The shape is checked before the cache is asked, so a malformed token ends here without a
  // claim.
  if (!support::random_id::is_uuid_shape(query->t)) co_return web::text(400, "Invalid handoff token");
  auto claiming = login::claim_handoff(services.cache, services.sessions, std::move(query->t));
  auto handed = co_await std::move(claiming);
  if (!handed) co_return handoff_failure(handed.error());

  web::Response response = web::status_only(303);
  response.set_header("Location", "/planning");
  // The cookie takes its lifetime from the claimed session rather than from a constant here.
  response.add_header("Set-Cookie", context::session_cookie(handed->session_id, handed->max_age, mode.local));
  co_return response;
}

asio::awaitable<web::Response> logout(const auth::SignOut& sign_out, const context::Mode& mode,
                                      web::Request request) {
  // Without a session cookie there is nothing to sign out, yet the answer is the same: the cookie
  // is cleared and the browser goes to "/". With one, the sign-out is awaited first, so it has
  // finished before the redirect is sent.
  if (auto id = context::get_session_id(request.headers)) {
    auto signing_out = auth::sign_out(sign_out, std::move(*id));
    co_await std::move(signing_out);
  }
  web::Response response = web::status_only(303);
  response.set_header("Location", "/");
  response.add_header("Set-Cookie", context::clear_session_cookie(mode.local));
  co_return response;
}

}  // namespace velk::routes::sign_in
