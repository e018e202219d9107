/*
 * Runs the sign-in from form to cookie, and the sign-out. The login request is only admitted here:
 * the sign-in itself runs in a separate task that shares an event stream with the response. The
 * browser then brings back the token from that stream, which is exchanged for a session id and set
 * as a cookie before the redirect to the planning page. Sign-out removes the cached grades report
 * and the session record, then clears the cookie. The session store and the cache in the
 * application state are what link these separate requests.
 */
#include "src/routes/auth.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/json.hpp"
#include "src/context/request_helpers.hpp"
#include "src/modules/grades.hpp"
#include "src/support/random_id.hpp"
#include "src/support/secret.hpp"
#include "src/web/event_stream.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::auth {

namespace {

namespace asio = boost::asio;
namespace login = velk::auth::login;

struct HandoffQuery {
  std::string t;
  static constexpr std::string_view json_name = "HandoffQuery";
  static constexpr auto json_fields() { return std::tuple{velk_core::json::field("t", &HandoffQuery::t)}; }
};

// A wrong content type has its own refusal and is tested first; the reason text is used only for a
// form of the right type.
web::Response form_problem(const login::FormProblem& problem) {
  if (problem.wrong_type) return web::extract::form_type_refusal();
  return web::extract::form_refusal(problem.reason);
}

web::Response refusal(login::Refusal refusal) {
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

// Both failures are 401 and differ only in their text: no session found, or one that has expired.
web::Response handoff_failure(login::HandoffFailure failure) {
  if (failure == login::HandoffFailure::NoSession) return web::text(401, "Session introuvable.");
  return web::text(401, "Session expirée, reconnecte-toi.");
}

// The name of the client for the rate limit (the shared rule: forwarding
// headers count only in the hosted form, walked past trusted proxies).
std::string client_ip(const context::AppState& state, const web::Request& request) {
  return context::client_ip(request.headers, context::peer_address(request), *state.config, state.local);
}

}  // namespace

asio::awaitable<web::Response> login_stream(const context::AppState& state, const LoginServices& services,
                                            const login::Steps& steps, web::Request request) {
  // The form is read before the attempt is admitted, so a request whose form cannot be read is
  // answered without reaching the rate limit.
  auto form = login::read_form(request);
  if (!form) co_return form_problem(form.error());
  auto admitting = login::admit(state.cache, client_ip(state, request), *form);
  const auto refused = co_await std::move(admitting);
  if (refused) co_return refusal(*refused);

  auto executor = co_await asio::this_coro::executor;
  // The stream is built on this coroutine's executor, and the same stream goes to the task that
  // writes the steps and to the response that sends them.
  const web::EventStream stream(executor, login::kStreamRoom);
  // Not awaited: the response leaves while the sign-in is still running, so later failures can
  // reach the browser only as stream frames, not as a status. The credentials are moved out, so
  // admission, which reads the form, has to come before this.
  login::start_sign_in(state, services, steps, std::move(form->username), std::move(form->password), stream);
  co_return stream.response();
}

asio::awaitable<web::Response> handoff(const context::AppState& state, web::Request request) {
  auto query = web::extract::query<HandoffQuery>(request);
  if (!query) co_return std::move(query.error());
  // A token of the wrong shape is turned down with 400 before any claim is made, so it costs no
  // lookup.
  if (!support::random_id::is_uuid_shape(query->t)) co_return web::text(400, "Invalid handoff token");
  auto claiming = login::claim_handoff(state, std::move(query->t));
  auto handed = co_await std::move(claiming);
  if (!handed) co_return handoff_failure(handed.error());

  // 303 makes the browser follow with a GET, and the token is no longer in the address it lands
  // on.
  web::Response response = web::status_only(303);
  response.set_header("Location", "/planning");
  response.add_header("Set-Cookie", context::session_cookie(handed->session_id, handed->max_age, state.local));
  co_return response;
}

asio::awaitable<web::Response> logout(const context::AppState& state, web::Request request) {
  // Without a session cookie both stores are left alone and the answer is the same redirect with a
  // clearing cookie, so signing out twice does no harm.
  if (const auto id = context::get_session_id(request.headers)) {
    // The record has to be read before the session is deleted, because the key of the grades
    // report is built from its user id.
    auto load = state.sessions.get(*id);
    const auto record = co_await std::move(load);
    if (record) {
      auto drop_grades = state.cache.del(modules::grades::report_key(record->user_id));
      co_await std::move(drop_grades);
    }
    // Runs even when no record was found, so the id named by the cookie is dropped either way.
    auto drop = state.sessions.del(*id);
    co_await std::move(drop);
  }
  web::Response response = web::status_only(303);
  response.set_header("Location", "/");
  response.add_header("Set-Cookie", context::clear_session_cookie(state.local));
  co_return response;
}

}  // namespace velk::routes::auth
