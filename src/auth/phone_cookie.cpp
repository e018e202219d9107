/*
 * Works out who a phone is from the intranet cookie it sends, and builds a session record from
 * that cookie. `identify_phone` counts the call with `phone_quota`, then lets
 * `validate_pass_cookie` read the context script. `phone_session` does no such check: it takes the
 * ids as its caller found them. The quota count in the cache is the only state kept between calls.
 */
#include "src/auth/phone_cookie.hpp"

#include "src/context/app_state.hpp"
#include "src/context/request_helpers.hpp"
#include "src/auth/context_script.hpp"

namespace velk::auth {

namespace asio = boost::asio;

std::optional<std::string> pass_cookie(const web::Request& request) {
  const auto values = request.header_values(kPassCookieHeader);
  if (values.empty() || values.front().empty() || !web::is_header_text(values.front())) return std::nullopt;
  return std::string(values.front());
}

asio::awaitable<PassCheck> validate_pass_cookie(http::Client client, std::string pass_base, std::string cookie) {
  auto sending = context_script::fetch(std::move(client), std::move(pass_base), std::move(cookie));
  auto answer = co_await std::move(sending);
  PassCheck check;
  // A server error says nothing about the cookie either.
  if (!answer || answer->status >= 500) {
    check.outcome = PassCheck::Outcome::Unreachable;
    co_return check;
  }
  const std::string user_id = context_script::context_value(answer->body, context_script::kUserId);
  // The outcome is still the default, NotSignedIn. A 403 page gets this far too and is judged by
  // its body, since only statuses from 500 up count as an outage.
  if (!context_script::is_signed_in_user_id(user_id)) co_return check;
  check.outcome = PassCheck::Outcome::SignedIn;
  check.user_id = user_id;
  check.group_id = context_script::context_value(answer->body, context_script::kGroupId);
  co_return check;
}

PhoneCheck PhoneCheck::of(const context::AppState& state) { return {state.cache, state.http, state.config, state.local}; }

asio::awaitable<std::optional<PhoneRefusal>> phone_quota(const PhoneCheck& check, const web::Request& request) {
  const std::string ip = context::client_ip(request.headers, context::peer_address(request), *check.config, check.local);
  // The count rises before it is compared, so refused calls count as well: call 120 of a window
  // passes and call 121 does not.
  auto counting = check.cache.incr_with_ttl("rl:mobile:" + ip, kPhoneWindowSeconds);
  const std::uint64_t count = co_await std::move(counting);
  if (count <= kPhoneCallsPerWindow) co_return std::nullopt;
  co_return PhoneRefusal::TooManyCalls;
}

asio::awaitable<velk_core::Result<PassCheck, PhoneRefusal>> identify_phone(const PhoneCheck& check,
                                                                          const web::Request& request,
                                                                          std::string cookie) {
  // The quota comes first so that a caller over the limit costs no intranet request.
  auto counting = phone_quota(check, request);
  auto over = co_await std::move(counting);
  if (over) co_return velk_core::err(*over);
  auto checking = validate_pass_cookie(check.http, check.config->addresses.pass_base, std::move(cookie));
  PassCheck identity = co_await std::move(checking);
  if (!identity.signed_in()) co_return velk_core::err(identity.refusal());
  co_return identity;
}

asio::awaitable<session::UserSession> phone_session(std::string pass_base, auth::bridge::BridgeSetup bridge,
                                                    std::string cookie, std::string user_id, std::string group_id) {
  session::CookieMap cookies = session::parse_cookie_header(cookie);
  std::string asp_token;
  if (bridge) {
    // The bridge gets copies, because the pairs and the base address are needed again below
    // whether or not it opens.
    session::AuthSession phone(session::AuthSessionInner{cookies, cookie, pass_base});
    auto opening = bridge(std::move(phone));
    auto opened = co_await std::move(opening);
    if (opened) {
      asp_token = std::move(opened->token);
      // A bridge may open without giving cookies; its token is then kept along with the phone's
      // own pairs, rather than leaving the session with none.
      if (!opened->cookies.empty()) cookies = std::move(opened->cookies);
    }
  }
  session::AuthSessionInner inner{std::move(cookies), {}, std::move(pass_base)};
  // The header text starts empty and is built from the final map. This must happen before `inner`
  // is moved into the session.
  inner.update_cookie_header();
  session::UserSession session;
  session.auth = session::AuthSession(std::move(inner));
  session.asp_token = std::move(asp_token);
  session.user_id = std::move(user_id);
  session.group_id = std::move(group_id);
  // The maximum age counts from this time; a record left at 0 would count as just created at each
  // check and never reach it.
  session.created_at = session::unix_now();
  co_return session;
}

}  // namespace velk::auth
