// The one outgoing HTTP client layer. Every outside service (shared cache,
// intranet, identity provider, hub, Moodle, calendar feeds, push services,
// sheet engine) is reached through a `Client` built with its own settings.
//
// Requests run on the Asio event loop through libcurl's multi interface; each
// redirect hop is a request of its own, so the redirect policy sees every
// hop and the cookie jar reads Set-Cookie on each. A hop that fails on a
// kept connection before any byte of its answer arrived (the server closed
// it as the request went out) is sent once more on a fresh connection. TLS
// certificates are always checked. Nothing here logs a header, a body or an
// address.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/http/cookies.hpp"

namespace velk::http {

inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 Firefox/133.0";
inline constexpr int kDefaultMaxRedirects = 10;
inline constexpr std::chrono::seconds kDefaultConnectTimeout{8};
inline constexpr std::chrono::seconds kDefaultTotalTimeout{20};

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a redirect predicate decides for one hop.
enum class RedirectAction {
  Follow,  // request the next address
  Stop,    // hand this 3xx answer back to the caller
  Error,   // fail the request with `ErrorKind::RedirectRefused`
};

struct RedirectPolicy {
  enum class Kind { None, Limited, Custom };
  Kind kind = Kind::Limited;
  int max = kDefaultMaxRedirects;
  // Custom: sees the addresses visited so far (the first request's included)
  // and the next one.
  std::function<RedirectAction(const std::vector<std::string>& chain, const std::string& next)> decide;

  static RedirectPolicy none() { return {Kind::None, 0, {}}; }
  static RedirectPolicy limited(int max) { return {Kind::Limited, max, {}}; }
  static RedirectPolicy custom(
      std::function<RedirectAction(const std::vector<std::string>&, const std::string&)> decide) {
    return {Kind::Custom, 0, std::move(decide)};
  }
};

struct ClientOptions {
  std::string user_agent{kBrowserUserAgent};
  RedirectPolicy redirects = RedirectPolicy::limited(kDefaultMaxRedirects);
  // Shared with whoever else holds it; none means no cookie handling.
  std::shared_ptr<CookieJar> cookies{};
  bool https_only = false;
  std::optional<std::chrono::milliseconds> connect_timeout = kDefaultConnectTimeout;
  std::optional<std::chrono::milliseconds> total_timeout = kDefaultTotalTimeout;
  long max_idle_per_host = 5;
  Headers default_headers{};

  // Test seams, off unless set: an extra CA bundle to trust besides the
  // system's, and host names sent to another address ("host" -> "127.0.0.1:port").
  std::string extra_ca_file{};
  std::map<std::string, std::string> connect_to{};
};

// One part of a multipart/form-data body.
struct Part {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: curl's default
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // At most one of the three bodies is used: form pairs (sent
  // application/x-www-form-urlencoded, in order), multipart parts, or raw
  // bytes with `content_type`.
  std::vector<std::pair<std::string, std::string>> form;
  std::vector<Part> multipart;
  std::optional<std::string> body;
  std::string content_type;
  std::optional<std::string> bearer;
  // Answers longer than this fail with `ErrorKind::BodyTooLarge`.
  std::optional<std::size_t> body_cap;
  // Overrides the client's total time-out for this request.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct Response {
  int status = 0;
  std::string url;  // the address that gave this answer, after redirects
  Headers headers;  // of the last hop, in order, names as sent
  std::string body;

  // First value of a header, compared without ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;
  bool is_success() const { return status >= 200 && status < 300; }
  bool is_redirect() const { return status >= 300 && status < 400; }
};

enum class ErrorKind {
  InvalidUrl,
  Connect,
  Timeout,
  Tls,
  TooManyRedirects,
  RedirectRefused,
  InsecureUrl,  // an http address on an https-only client
  BodyTooLarge,
  Transport,
};

struct Error {
  ErrorKind kind = ErrorKind::Transport;
  std::string message;  // never holds an address, header or body
  // The answer's status when the failure came after it (a body over its
  // cap); 0 otherwise.
  int status = 0;
};

class Engine;

class Client {
 public:
  Client(boost::asio::io_context& io, ClientOptions options);

  boost::asio::awaitable<velk_core::Result<Response, Error>> send(Request request) const;
  boost::asio::awaitable<velk_core::Result<Response, Error>> get(std::string url) const;

  const ClientOptions& options() const;
  const std::shared_ptr<CookieJar>& cookies() const { return options().cookies; }

  struct State;

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<const State> state_;
};

// "Internal Server Error" for 500, "" for an unknown code.
std::string_view reason_phrase(int status);
// "500 Internal Server Error" (just "599" for an unknown code).
std::string status_line(int status);

}  // namespace velk::http
