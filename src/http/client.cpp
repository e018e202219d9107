/*
 * Sends HTTP requests one hop at a time and follows redirects itself. Each turn of the loop in
 * Client::send checks the address, builds a Hop from the request and the client's shared options,
 * and awaits the engine's answer. It then stores the cookies and lets the redirect policy choose
 * between returning the answer, failing and going on. Method, body, bearer token and address are
 * kept in locals, since a redirect may change them for the next hop. The options stay constant
 * after construction and are shared by copies of a client.
 */
#include "src/http/client.hpp"
#include "core/ascii.hpp"

#include <boost/url/parse.hpp>

#include "core/percent.hpp"
#include "src/http/engine.hpp"
#include "src/http/url.hpp"
#include "src/support/secret.hpp"

namespace velk::http {

namespace asio = boost::asio;
using velk_core::err;
using velk_core::Result;

namespace {

using velk_core::ascii::iequals;
using velk_core::ascii::to_lower;

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> parts_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->encoded_host().empty()) return std::nullopt;
  return UrlParts{to_lower(u->scheme()), to_lower(u->encoded_host())};
}

// Options turned into what every hop needs, once per client.
struct Prepared {
  std::vector<std::string> connect_to;
};

Prepared prepare(const ClientOptions& o) {
  Prepared p;
  for (const auto& [host, target] : o.connect_to) p.connect_to.push_back(host + "::" + target);
  return p;
}

// Narrower than Response::is_redirect(): 300 and 304, for instance, go back to the caller even
// with a Location header.
bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// The view points into this response's own headers, so it must not be used after the response is
// destroyed or its headers change.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Response::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

struct Client::State {
  ClientOptions options;
  Prepared prepared;
};

Client::Client(asio::io_context& io, ClientOptions options) : engine_(Engine::of(io)) {
  // Runs before `options` is moved into the state, because it reads connect_to from it.
  Prepared prepared = prepare(options);
  state_ = std::make_shared<const State>(State{std::move(options), std::move(prepared)});
}

const ClientOptions& Client::options() const { return state_->options; }

asio::awaitable<Result<Response, Error>> Client::get(std::string url) const {
  Request r;
  r.url = std::move(url);
  auto task = send(std::move(r));
  co_return co_await std::move(task);
}

asio::awaitable<Result<Response, Error>> Client::send(Request request) const {
  // Keep the engine and options alive across the suspension points.
  auto engine = engine_;
  auto state = state_;
  const ClientOptions* options = &state->options;
  const Prepared* prepared = &state->prepared;

  const auto started = std::chrono::steady_clock::now();
  const auto budget = request.total_timeout ? request.total_timeout : options->total_timeout;

  std::string method = request.method;
  std::string url = request.url;
  std::optional<std::string> body;
  std::string content_type = request.content_type;
  // Form pairs win over a raw body and replace the caller's content type.
  if (!request.form.empty()) {
    body = velk_core::percent::form_encode(request.form);
    content_type = "application/x-www-form-urlencoded";
  } else if (request.body) {
    body = std::move(request.body);  // the moved-from text is still wiped below
  }
  // Request bodies may carry a password (sign-on forms): every copy made
  // here is overwritten when the request ends, whatever the outcome.
  struct WipeBodies {
    Request& request;
    std::optional<std::string>& body;
    ~WipeBodies() {
      support::secret::wipe(request.form);
      if (request.body) support::secret::wipe(*request.body);
      if (body) support::secret::wipe(*body);
    }
  } wipe_bodies{request, body};
  std::vector<Part> multipart = std::move(request.multipart);
  std::optional<std::string> bearer = request.bearer;
  // The caller's own Cookie header is meant for the first host only.
  bool explicit_cookie_allowed = true;
  std::vector<std::string> chain{url};
  int followed = 0;

  for (;;) {
    auto parts = parts_of(url);
    if (!parts || (parts->scheme != "https" && parts->scheme != "http")) {
      co_return err(Error{ErrorKind::InvalidUrl, "invalid address"});
    }
    if (options->https_only && parts->scheme != "https") {
      co_return err(Error{ErrorKind::InsecureUrl, "address is not https"});
    }

    Hop hop;
    hop.method = method;
    hop.url = url;
    hop.connect_timeout = options->connect_timeout;
    if (budget) {
      // The total time-out covers the whole redirect chain, not each hop: with 20 s allowed and 3
      // s spent on the first hop, the second gets 17 s. The connect time-out, in contrast, starts
      // afresh on each hop.
      auto left = *budget - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) co_return err(Error{ErrorKind::Timeout, "operation timed out"});
      hop.total_timeout = left;
    }
    hop.body_cap = request.body_cap;
    hop.ca_file = options->extra_ca_file;
    hop.connect_to = prepared->connect_to;
    hop.headers.emplace_back("User-Agent", options->user_agent);
    for (const auto& h : options->default_headers) hop.headers.push_back(h);
    std::string explicit_cookie;
    for (const auto& h : request.headers) {
      if (iequals(h.first, "cookie")) {
        // The caller's cookie is held back from the ordinary headers so that it can be joined with
        // the jar's into one header: "a=1" and "b=2" go out as "a=1; b=2". If the request has
        // several, the last one counts.
        if (explicit_cookie_allowed) explicit_cookie = h.second;
        continue;
      }
      hop.headers.push_back(h);
    }
    std::string cookie = explicit_cookie;
    if (options->cookies) {
      std::string jar = options->cookies->header_for(url);
      if (!jar.empty()) cookie = cookie.empty() ? jar : cookie + "; " + jar;
    }
    if (!cookie.empty()) hop.headers.emplace_back("Cookie", cookie);
    if (bearer) hop.headers.emplace_back("Authorization", "Bearer " + *bearer);
    if (body) {
      // Copied, not moved, because a 307 or 308 sends the same body again on the next hop; the
      // multipart parts below are copied for the same reason.
      hop.body = body;
      if (!content_type.empty()) hop.headers.emplace_back("Content-Type", content_type);
    }
    hop.multipart = multipart;

    // GCC 12 may destroy a temporary inside a co_await expression twice:
    // every awaited operation is bound to a name first.
    auto hop_task = engine->perform(std::move(hop));
    auto answer = co_await std::move(hop_task);
    if (!answer) co_return err(std::move(answer).error());
    HopAnswer a = std::move(answer).value();

    // Done before any redirect decision, so that cookies set by a 3xx answer are in the jar when
    // the next hop asks for its header, and before the headers are moved into the response.
    if (options->cookies) {
      for (const auto& [k, v] : a.headers) {
        if (iequals(k, "set-cookie")) options->cookies->store(url, v);
      }
    }

    Response response{a.status, url, std::move(a.headers), std::move(a.body)};
    auto location = response.header("location");
    if (!is_followed_status(response.status) || !location || options->redirects.kind == RedirectPolicy::Kind::None) {
      co_return response;
    }
    auto next = resolve_url(url, *location);
    // A Location that cannot be resolved is no error: the caller gets the 3xx answer itself.
    if (!next) co_return response;

    switch (options->redirects.kind) {
      case RedirectPolicy::Kind::Limited:
        // With max = 2, two redirects are followed and the third fails. A max of 0 fails on the
        // first redirect, whereas the None policy returns that answer to the caller.
        if (followed >= options->redirects.max) {
          co_return err(Error{ErrorKind::TooManyRedirects, "too many redirects"});
        }
        break;
      case RedirectPolicy::Kind::Custom: {
        // `max` is not read for this kind, so stopping a loop is up to the predicate, which can
        // see it in `chain`. A missing predicate counts as Stop.
        RedirectAction act = options->redirects.decide ? options->redirects.decide(chain, *next) : RedirectAction::Stop;
        if (act == RedirectAction::Stop) co_return response;
        if (act == RedirectAction::Error) co_return err(Error{ErrorKind::RedirectRefused, "redirect refused"});
        break;
      }
      case RedirectPolicy::Kind::None:
        co_return response;
    }

    // As browsers do: 303, and 301/302 after a POST, continue as GET
    // without a body; 307/308 repeat the request.
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
      // HEAD stays HEAD, as turning it into GET would fetch a body nobody asked for. A POST
      // answered with 302 becomes GET, but a PUT answered with 302 is repeated as PUT with its
      // body.
      if (method != "HEAD") method = "GET";
      body.reset();
      multipart.clear();
      content_type.clear();
    }
    // Credentials meant for one host never travel to another.
    auto next_parts = parts_of(*next);
    // An address that cannot be split counts as another host. What is dropped here does not come
    // back: after a redirect from host A to B and back to A, neither the bearer token nor the
    // caller's cookie is sent again.
    if (!next_parts || parts->host != next_parts->host) {
      bearer.reset();
      explicit_cookie_allowed = false;
    }

    ++followed;
    url = *next;
    chain.push_back(url);
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_line(int status) {
  std::string out = std::to_string(status);
  // An unlisted code has an empty phrase, so the space is added only with a phrase and the result
  // has no trailing blank.
  auto reason = reason_phrase(status);
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  return out;
}

}  // namespace velk::http
