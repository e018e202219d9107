/*
 * Works out from a request's headers and peer who is calling: the session behind the cookie, the
 * bearer token and the client's address. Session reads go from the cookie header to an id and then
 * to the store; `request_session` keeps the result on the request, and the field lookups go
 * through it, so several of them share one store read. The client address starts from the
 * connection's peer, and forwarding headers count only when that peer is a trusted proxy. The
 * cookie builders produce the matching Set-Cookie values.
 */
#include "src/context/request_helpers.hpp"

#include <memory>
#include <vector>

#include <sodium.h>

#include "core/ascii.hpp"
#include "src/context/config.hpp"

namespace velk::context {

namespace {

namespace ip = boost::asio::ip;

// An IPv4 address in IPv6-mapped form is turned into plain IPv4. Network matching compares within
// one family only, so a mapped proxy address would otherwise miss its IPv4 entry in the trusted
// list.
std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::address(ip::make_address_v4(ip::v4_mapped, address.to_v6()));
  }
  return address;
}

// The right-most address of a forwarding chain that no trusted proxy
// stands for. Items that are not addresses are passed over.
std::optional<ip::address> first_untrusted_from_right(std::string_view chain, const TrustedProxy& trusted) {
  // Each proxy appends on the right, so the walk goes from the nearest hop outwards. For the chain
  // A, B, P with only P trusted, P is skipped and B is returned; A is not looked at, since it is
  // merely what B claimed.
  while (true) {
    auto comma = chain.rfind(',');
    std::string_view item = velk_core::ascii::trim_blanks(comma == std::string_view::npos ? chain : chain.substr(comma + 1));
    if (auto address = parse_address(item); address && !trusted(*address)) return address;
    if (comma == std::string_view::npos) return std::nullopt;
    chain = chain.substr(0, comma);
  }
}

std::string cut(std::string text) {
  if (text.size() > kClientIpMaxChars) text.resize(kClientIpMaxChars);
  return text;
}

}  // namespace

// The first header of that name decides: if its value is not readable text the answer is none,
// even when a later duplicate would be. The view points into `headers`, which must outlive it.
std::optional<std::string_view> readable_header(const web::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!velk_core::ascii::iequals(key, name)) continue;
    if (!web::is_header_text(value)) return std::nullopt;
    return std::string_view(value);
  }
  return std::nullopt;
}

// `prefix` must include the "=", or a longer cookie name with the same start would match. With
// "velk_session=", the header "a=1; velk_session=xyz" gives "xyz"; an empty cookie gives an empty
// view, not none.
std::optional<std::string_view> cookie_value(std::string_view header_value, std::string_view prefix) {
  while (true) {
    auto semicolon = header_value.find(';');
    std::string_view item = velk_core::ascii::trim_blanks(header_value.substr(0, semicolon));
    if (item.starts_with(prefix)) return item.substr(prefix.size());
    if (semicolon == std::string_view::npos) return std::nullopt;
    header_value.remove_prefix(semicolon + 1);
  }
}

bool bearer_matches(const web::Request& request, std::string_view token) {
  // With an empty token, a bare "Bearer " header would have the right length and compare equal
  // over zero bytes.
  if (token.empty()) return false;
  const auto header = readable_header(request.headers, "authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The lengths must agree before the comparison, which reads `token.size()` bytes from both
  // sides. A 32-character token needs a header of exactly 39, the scheme and its blank taking 7.
  if (!header || header->size() != kScheme.size() + token.size() || !header->starts_with(kScheme)) return false;
  const std::string_view presented = header->substr(kScheme.size());
  // `sodium_memcmp` takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a guess was right.
  return sodium_memcmp(presented.data(), token.data(), token.size()) == 0;
}

std::optional<std::string> get_session_id(const web::Headers& headers) {
  auto cookie = readable_header(headers, "cookie");
  if (!cookie) return std::nullopt;
  auto id = cookie_value(*cookie, "velk_session=");
  if (!id) return std::nullopt;
  return std::string(*id);
}

boost::asio::awaitable<std::optional<session::UserSession>> get_user_session(
    web::Headers headers, session::SessionStore store) {
  auto id = get_session_id(headers);
  if (!id) co_return std::nullopt;
  auto reading = store.get(std::move(*id));
  co_return co_await std::move(reading);
}

namespace {

// What a request keeps of its session once read (`Request::session_read`).
struct SessionRead {
  std::optional<session::UserSession> session;
};

// The cast is unchecked, so `session_read` must hold nothing but a `SessionRead`; null means that
// no reading is kept.
SessionRead* kept_reading(const web::Request& request) { return static_cast<SessionRead*>(request.session_read.get()); }

}  // namespace

boost::asio::awaitable<const std::optional<session::UserSession>*> request_session(web::Request& request,
                                                                                  const session::SessionStore& store) {
  if (SessionRead* kept = kept_reading(request)) co_return &kept->session;
  auto read = std::make_shared<SessionRead>();
  if (auto id = get_session_id(request.headers)) {
    auto reading = store.get(std::move(*id));
    read->session = co_await std::move(reading);
  }
  // Stored only after the read has finished, so a store call that throws leaves nothing behind and
  // the next caller tries again. A missing session is kept too. The returned pointer is valid only
  // while the request holds this reading.
  request.session_read = read;
  co_return &read->session;
}

boost::asio::awaitable<std::optional<session::UserSession>> get_user_session(web::Request& request,
                                                                             const session::SessionStore& store) {
  // Taking the reading ends the life of pointers that `request_session` gave out for this request,
  // and a later call there goes to the store again.
  if (kept_reading(request)) {
    // Taken out of the request, read once: moved straight into the answer.
    const auto kept = std::static_pointer_cast<SessionRead>(std::move(request.session_read));
    co_return std::move(kept->session);
  }
  auto id = get_session_id(request.headers);
  if (!id) co_return std::nullopt;
  auto reading = store.get(std::move(*id));
  co_return co_await std::move(reading);
}

namespace {

using SessionField = std::string session::UserSession::*;

// The coroutine holds its own share of the store, so the store survives a suspension even if the
// lookup that started it is destroyed.
boost::asio::awaitable<std::optional<std::string>> read_field(std::shared_ptr<const session::SessionStore> store,
                                                              SessionField field, web::Request& request) {
  auto reading = request_session(request, *store);
  const std::optional<session::UserSession>* session = co_await std::move(reading);
  if (!*session) co_return std::nullopt;
  co_return (**session).*field;
}

SessionFieldLookup field_lookup(session::SessionStore store, SessionField field) {
  auto shared = std::make_shared<const session::SessionStore>(std::move(store));
  return [shared, field](web::Request& request) { return read_field(shared, field, request); };
}

}  // namespace

SessionFieldLookup session_csrf_token(session::SessionStore store) {
  return field_lookup(std::move(store), &session::UserSession::csrf_token);
}

SessionFieldLookup session_user_id(session::SessionStore store) {
  return field_lookup(std::move(store), &session::UserSession::user_id);
}

// The parts are written unescaped, so they must not contain ";". For n, v, "/", "Lax", 60 and not
// local the result is "n=v; Path=/; HttpOnly; Secure; SameSite=Lax; Max-Age=60".
std::string server_cookie(std::string_view name, std::string_view value, std::string_view path,
                          std::string_view same_site, std::uint64_t max_age_seconds, bool local) {
  std::string out(name);
  out += '=';
  out += value;
  out += "; Path=";
  out += path;
  out += "; HttpOnly; ";
  if (!local) out += "Secure; ";
  out += "SameSite=";
  out += same_site;
  out += "; Max-Age=";
  out += std::to_string(max_age_seconds);
  return out;
}

std::string session_cookie(std::string_view session_id, std::uint64_t max_age_seconds, bool local) {
  return server_cookie(kSessionCookieName, session_id, "/", "Lax", max_age_seconds, local);
}

// Name and path match those of `session_cookie`, as browsers replace a cookie only when these
// agree; Max-Age=0 then expires it at once.
std::string clear_session_cookie(bool local) { return server_cookie(kSessionCookieName, "", "/", "Lax", 0, local); }

std::optional<ip::address> peer_address(const web::Request& request) {
  if (request.peer_ip.empty()) return std::nullopt;
  return parse_address(request.peer_ip);
}

std::string client_ip(const web::Headers& headers, const std::optional<ip::address>& peer,
                      const TrustedProxy& trusted, bool ignore_forwarding) {
  if (!peer) return "unknown";
  // Anyone connecting directly can write forwarding headers, so they are read only behind a
  // trusted peer.
  if (ignore_forwarding || !trusted(*peer)) return cut(peer->to_string());
  if (auto chain = readable_header(headers, "x-forwarded-for")) {
    // A chain that yields no client falls through to the peer's own address; X-Real-IP is
    // consulted only when there is no readable chain.
    if (auto client = first_untrusted_from_right(*chain, trusted)) return cut(client->to_string());
  } else if (auto real = readable_header(headers, "x-real-ip")) {
    // A single hop named by the proxy; held to the same rule as a chain.
    if (auto client = first_untrusted_from_right(*real, trusted)) return cut(client->to_string());
  }
  return cut(peer->to_string());
}

std::string client_ip(const web::Headers& headers, const std::optional<ip::address>& peer,
                      const config::Config& config, bool local_mode) {
  // With no proxies configured this is false for every address, so the result is then the peer
  // itself.
  auto trusted = [&config](const ip::address& address) {
    for (const auto& network : config.trusted_proxies) {
      if (network.contains(address)) return true;
    }
    return false;
  };
  return client_ip(headers, peer, trusted, local_mode);
}

}  // namespace velk::context
