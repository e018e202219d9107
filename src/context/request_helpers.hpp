// Small readers of a request that nearly every handler and layer uses: the
// session cookie, the cookie texts that set and clear it, and the client's
// address for rate limits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::context::config {
struct Config;
}

namespace velk::context {

inline constexpr std::string_view kSessionCookieName = "velk_session";
// Longest text `client_ip` answers, so a rate-limit key stays short.
inline constexpr std::size_t kClientIpMaxChars = 64;

// The first value of a header when it is readable; later values never count.
std::optional<std::string_view> readable_header(const web::Headers& headers, std::string_view name);
// In a cookie header value: the rest of the first item (split at ';',
// blanks trimmed) that begins with `prefix`, such as "velk_session=".
std::optional<std::string_view> cookie_value(std::string_view header_value, std::string_view prefix);

// Whether the request's Authorization header is "Bearer " + `token`, whole
// and byte for byte (compared in constant time). A header that is not plain
// text counts as absent. Never true for an empty token.
bool bearer_matches(const web::Request& request, std::string_view token);

// The session id from the first Cookie header only; possibly empty.
std::optional<std::string> get_session_id(const web::Headers& headers);

// The stored session the request's cookie names; none without an id or a
// readable record.
boost::asio::awaitable<std::optional<session::UserSession>> get_user_session(
    web::Headers headers, session::SessionStore store);
// The same, read once per request: what a layer has already read is taken
// from the request (and leaves it: a later call reads the store again).
// `request` and `store` must outlive the awaiting.
boost::asio::awaitable<std::optional<session::UserSession>> get_user_session(web::Request& request,
                                                                             const session::SessionStore& store);
// For the layers: the request's session, read from the store by the first
// of them only and kept in the request for the others and the handler.
// The record stays the request's; `request` and `store` must outlive the
// awaiting.
boost::asio::awaitable<const std::optional<session::UserSession>*> request_session(web::Request& request,
                                                                                  const session::SessionStore& store);

// A Set-Cookie value of the server's own: `name`=`value`, then Path,
// HttpOnly, Secure, SameSite and Max-Age in that order. The hosted server is
// reached over https and marks its cookies Secure. The desktop server
// (`local`) is reached over plain http on the loopback, where the window's
// web view never sends a Secure cookie back, so its cookies go without it;
// its host check and local token already keep them to the window.
std::string server_cookie(std::string_view name, std::string_view value, std::string_view path,
                          std::string_view same_site, std::uint64_t max_age_seconds, bool local);

// The Set-Cookie value that hands the session over for `max_age_seconds`.
std::string session_cookie(std::string_view session_id, std::uint64_t max_age_seconds, bool local);
// The Set-Cookie value that deletes it.
std::string clear_session_cookie(bool local);

// One field of the request's stored session (its user id, its cross-site
// token); none when the request carries no session or its record cannot be
// read. The layers that need the session take one of these; all of them
// and the handler share one reading of the record (`request_session`).
using SessionFieldLookup = std::function<boost::asio::awaitable<std::optional<std::string>>(web::Request&)>;

// The two lookups of the middleware stack, on the session store.
SessionFieldLookup session_csrf_token(session::SessionStore store);
SessionFieldLookup session_user_id(session::SessionStore store);

// Whether an address belongs to a trusted proxy network.
using TrustedProxy = std::function<bool(const boost::asio::ip::address&)>;

// The peer's address of a request; none when the server did not attach one
// or it does not parse. IPv4 addresses mapped into IPv6 come back as IPv4.
std::optional<boost::asio::ip::address> peer_address(const web::Request& request);

// Names the client for rate limits. Forwarding headers count only from a
// trusted peer, and only for the part of the chain that trusted proxies
// appended: x-forwarded-for is walked from its right end, trusted hops are
// skipped, and the first untrusted address wins. A client can therefore not
// pick its own name by sending the header itself. With `ignore_forwarding`
// (the desktop program, where any local process is a "trusted" loopback
// peer) only the peer counts. "unknown" without a peer.
std::string client_ip(const web::Headers& headers, const std::optional<boost::asio::ip::address>& peer,
                      const TrustedProxy& trusted, bool ignore_forwarding);
// With the configuration's trusted networks; `local_mode` is the state's flag.
std::string client_ip(const web::Headers& headers, const std::optional<boost::asio::ip::address>& peer,
                      const config::Config& config, bool local_mode);

}  // namespace velk::context
