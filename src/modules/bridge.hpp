// The classic-ASP bridge: the older half of the intranet (the agenda) keeps a
// session of its own, opened by a hand-over form that the ASP.NET half
// serves to a signed-in student. Posting that form gives the classic-ASP
// token and the cookies both halves then accept.
//
// Revival and the keep-alive run this opening, on the configured intranet,
// as their hand-over (`bridge_setup`).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/auth/bridge_revival.hpp"
#include "src/http/client.hpp"
#include "src/session/pass_session.hpp"

namespace velk::context {
struct AppState;
}

namespace velk::modules::agenda {

// The failure of a call to the intranet: the transport failed, an answer came
// that cannot be used, or the intranet no longer knows the student's session.
struct BridgeError {
  enum class Kind { Http, ServiceError, SessionLost };
  Kind kind = Kind::ServiceError;
  http::Error http;    // for Http
  std::string reason;  // for ServiceError

  static BridgeError from_http(http::Error e) { return {Kind::Http, std::move(e), {}}; }
  static BridgeError service(std::string reason) { return {Kind::ServiceError, {}, std::move(reason)}; }
  static BridgeError session_lost() { return {Kind::SessionLost, {}, {}}; }
  // "HTTP error: …", "Service error: …" or "VAZU session lost".
  std::string display() const;
};

inline constexpr std::string_view kBridgePath =
    "/OpDotnet/commun/Login/aspxtoasp.aspx?url=/EPlug/Agenda/Agenda.asp&IdApplication=190&TypeAcces=Utilisateur";
// Where a hand-over form without an action posts.
inline constexpr std::string_view kDefaultBridgeAction = "/commun/aspxtoasp.asp";

struct BridgeForm {
  std::string action;  // absolute address
  // In document order; a later input of the same name replaced the earlier value.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string token;  // empty when the form has no input named "token"
};

// What an opened bridge hands back: the classic-ASP token (possibly empty)
// and the whole cookie set to use from now on. Holds secrets: never logged.
struct BridgeSession {
  std::string token;
  session::CookieMap cookies;
};

// The first form of the page; a relative action is appended to `pass_base`
// as written (no address resolution).
velk_core::Result<BridgeForm, BridgeError> parse_bridge_form(std::string_view html, std::string_view pass_base);

// The cookies the jar would send to `url`, as a map; none when it holds none.
std::optional<session::CookieMap> jar_cookies(const http::CookieJar& jar, std::string_view url);

// GET of the hand-over page through `client` (which carries the student's
// cookies), then its form.
boost::asio::awaitable<velk_core::Result<BridgeForm, BridgeError>> fetch_bridge_form(const http::Client& client,
                                                                                     std::string pass_base);

// Opens the classic-ASP session for the student's intranet cookies. Each call
// uses its own cookie jar and client; `transport` carries only the
// connection seams (test CA, host routing), the bridge sets the rest.
boost::asio::awaitable<velk_core::Result<BridgeSession, BridgeError>> init_asp_bridge(
    boost::asio::io_context& io, std::string pass_base, session::AuthSession auth, http::ClientOptions transport = {});

// The bridge hand-over on the intranet at `pass_base`, on `io`, through the
// connection seams of `transport`.
auth::bridge::BridgeSetup bridge_setup(boost::asio::io_context& io, std::string pass_base,
                                       http::ClientOptions transport);
// The same on the configured intranet, through the state's transport seams:
// how the services are given it at start.
auth::bridge::BridgeSetup bridge_setup(const context::AppState& state);

}  // namespace velk::modules::agenda
