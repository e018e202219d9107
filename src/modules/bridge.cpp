/*
 * Trades a student's portal cookies for a session on the classic-ASP side by loading a bridge page
 * and posting its form back. `init_asp_bridge` runs the exchange with a client and cookie jar of
 * its own: `fetch_bridge_form` gets the page, `parse_bridge_form` extracts the fields, and after
 * the POST `jar_cookies` collects what the jar then holds. The steps depend on that order, as the
 * form comes from the page and both requests share the jar. `bridge_setup` wraps it all as a
 * callable whose failures `hand_over` turns into API errors.
 */
#include "src/modules/bridge.hpp"

#include <chrono>
#include <exception>

#include "core/html.hpp"
#include "core/pass_session.hpp"
#include "src/context/app_state.hpp"
#include "src/http/body_text.hpp"
#include "src/session/pass_session.hpp"
#include "src/support/log.hpp"
#include "src/web/message.hpp"

namespace velk::modules::agenda {

namespace {

constexpr std::string_view kBridgeLog = "velk::modules::bridge";

constexpr velk_core::html::LazySelector kForm{"form"};
constexpr velk_core::html::LazySelector kInput{"input"};

// A whole request of the bridge's client, over twice the general one's.
constexpr std::chrono::seconds kBridgeRequestTimeout{45};

// The bridge's own client: the browser's user agent, the student's cookies,
// redirects followed as a browser would, the general client's time to
// connect, and a long allowance per request because the classic-ASP side is
// slow.
http::ClientOptions bridge_options(std::shared_ptr<http::CookieJar> jar, const http::ClientOptions& transport) {
  http::ClientOptions o;
  o.user_agent = std::string(http::kBrowserUserAgent);
  o.cookies = std::move(jar);
  o.redirects = http::RedirectPolicy::limited(10);
  o.connect_timeout = context::kClientConnectTimeout;
  o.total_timeout = kBridgeRequestTimeout;
  return context::with_seams(std::move(o), transport);
}

}  // namespace

// `SessionLost` leaves the switch for the final return, which also gives the function a result
// should `kind` hold none of the listed values.
std::string BridgeError::display() const {
  switch (kind) {
    case Kind::Http:
      return "HTTP error: " + http.message;
    case Kind::ServiceError:
      return "Service error: " + reason;
    case Kind::SessionLost:
      break;
  }
  return "VAZU session lost";
}

velk_core::Result<BridgeForm, BridgeError> parse_bridge_form(std::string_view html, std::string_view pass_base) {
  const auto doc = velk_core::html::Document::parse(html);
  // Only the first form of the page is read; a page without one is a service error, not a lost
  // session.
  const auto form = doc.select_first(kForm.get());
  if (!form) return velk_core::err(BridgeError::service("No form found in bridge page"));

  BridgeForm out;
  const std::string_view action = form->attr("action").value_or(kDefaultBridgeAction);
  // An action that does not start with "http" is appended to the base as plain text, with no slash
  // added between them.
  out.action = action.starts_with("http") ? std::string(action) : std::string(pass_base) + std::string(action);
  for (const auto& input : form->select(kInput.get())) {
    const auto name = input.attr("name");
    // An input without a name is not sent, as in a browser's own form submission.
    if (!name) continue;
    std::string value(input.attr("value").value_or(""));
    // The token is copied aside for the session and also stays among the fields to post.
    if (*name == "token") out.token = value;
    // A repeated name keeps its first position and takes the last value: a=1, b=2, a=3 is posted
    // as a=3, b=2.
    bool replaced = false;
    for (auto& [n, v] : out.fields) {
      if (n == *name) {
        v = value;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.fields.emplace_back(std::string(*name), std::move(value));
  }
  return out;
}

// Tells two empty cases apart. None means the jar has no cookie for the address, and the caller
// may fall back on others; an empty map means the cookies cannot be written as header text, and no
// fallback applies.
std::optional<session::CookieMap> jar_cookies(const http::CookieJar& jar, std::string_view url) {
  std::string header = jar.header_for(url);
  if (header.empty()) return std::nullopt;
  if (!web::is_header_text(header)) return session::CookieMap{};
  return session::parse_cookie_header(header);
}

// The client is taken by reference and used after a suspension, so it must live until the
// awaitable ends; `init_asp_bridge` keeps it in its own frame.
boost::asio::awaitable<velk_core::Result<BridgeForm, BridgeError>> fetch_bridge_form(const http::Client& client,
                                                                                     std::string pass_base) {
  const std::string url = pass_base + std::string(kBridgePath);
  velk::support::log::info(kBridgeLog, "ASP bridge: GET " + url);
  auto task = client.get(url);
  auto answer = co_await std::move(task);
  if (!answer) co_return velk_core::err(BridgeError::from_http(answer.error()));
  const std::string body = http::body_text(*answer);
  velk::support::log::debug(kBridgeLog, "ASP bridge response: " + std::to_string(body.size()) + " chars");
  // Redirects have been followed by now, so the final address counts as well as the body. This is
  // tested before parsing because a page reached without a session may hold a form of its own,
  // which would then be posted as the bridge's.
  if (velk_core::pass_session::bridge_lost_session(body, answer->url)) {
    velk::support::log::warn(kBridgeLog, "ASP bridge landed on " + answer->url + ": VAZU session is gone");
    co_return velk_core::err(BridgeError::session_lost());
  }
  co_return parse_bridge_form(body, pass_base);
}

boost::asio::awaitable<velk_core::Result<BridgeSession, BridgeError>> init_asp_bridge(
    boost::asio::io_context& io, std::string pass_base, session::AuthSession auth, http::ClientOptions transport) {
  auto jar = std::make_shared<http::CookieJar>();
  // The jar is filled before the first request, since the bridge page is asked for with the
  // student's cookies.
  for (const auto& [name, value] : auth.cookies()) jar->seed(pass_base, name + "=" + value);

  // Held in an optional so that it can be built inside the `try` and still be used after it.
  std::optional<http::Client> client;
  try {
    client.emplace(io, bridge_options(jar, transport));
  } catch (const std::exception&) {
    co_return velk_core::err(BridgeError::from_http({http::ErrorKind::Transport, "bridge client could not be built"}));
  }

  auto fetch = fetch_bridge_form(*client, pass_base);
  auto form = co_await std::move(fetch);
  if (!form) co_return velk_core::err(std::move(form.error()));
  velk::support::log::info(kBridgeLog, "ASP bridge: POST " + form->action + " (" + std::to_string(form->fields.size()) + " fields)");

  http::Request post;
  post.method = "POST";
  post.url = form->action;
  // All fields go back in page order, not just the token.
  post.form = form->fields;
  auto send = client->send(std::move(post));
  auto posted = co_await std::move(send);
  if (!posted) co_return velk_core::err(BridgeError::from_http(posted.error()));
  // A server error means the hand-over did not happen: the cookies are not
  // those of a classic-ASP session, and calling this a success would make the
  // next read report a lost session and sign the student out.
  if (posted->status >= 500) {
    co_return velk_core::err(BridgeError::service("bridge hand-over answered " + http::status_line(posted->status)));
  }

  BridgeSession out;
  out.token = std::move(form->token);
  // The jar holds the seeded cookies together with those set during both requests and their
  // redirects. The original cookies are used only when it has none for the base address.
  out.cookies = jar_cookies(*jar, pass_base).value_or(auth.cookies());
  velk::support::log::info(kBridgeLog, "ASP bridge: session established, " + std::to_string(out.cookies.size()) + " cookies");
  co_return out;
}

namespace {

// `init_asp_bridge` as revival's hand-over: its failures as the API's errors.
boost::asio::awaitable<velk_core::Result<auth::bridge::HandOver, context::models::ApiError>> hand_over(
    boost::asio::io_context* io, std::string pass_base, http::ClientOptions transport, session::AuthSession session) {
  auto task = init_asp_bridge(*io, std::move(pass_base), std::move(session), std::move(transport));
  auto opened = co_await std::move(task);
  if (!opened) {
    const auto& e = opened.error();
    // Each kind of failure returns from its own case, so a lost session stays distinct from a
    // transport or service error for the caller.
    switch (e.kind) {
      case BridgeError::Kind::SessionLost:
        co_return velk_core::err(context::models::ApiError::session_lost());
      case BridgeError::Kind::Http:
        co_return velk_core::err(context::models::ApiError(e.http));
      case BridgeError::Kind::ServiceError:
        co_return velk_core::err(context::models::ApiError::service(e.reason));
    }
  }
  co_return auth::bridge::HandOver{std::move(opened->token), std::move(opened->cookies)};
}

}  // namespace

auth::bridge::BridgeSetup bridge_setup(boost::asio::io_context& io, std::string pass_base,
                                       http::ClientOptions transport) {
  // The lambda is not a coroutine itself: it copies the base and the transport into `hand_over`,
  // whose frame then owns them, so the awaitable does not depend on the closure and the closure
  // can be called again. Only `io` is held by pointer and must outlive each use.
  return [io = &io, pass_base = std::move(pass_base), transport = std::move(transport)](session::AuthSession session) {
    return hand_over(io, pass_base, transport, std::move(session));
  };
}

auth::bridge::BridgeSetup bridge_setup(const context::AppState& state) {
  // The same base as the sign-in's own bridge.
  return bridge_setup(*state.io, state.config->addresses.pass_base, *state.transport);
}

}  // namespace velk::modules::agenda
