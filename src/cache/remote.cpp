#include "src/cache/remote.hpp"

#include <boost/url/parse.hpp>

#include "src/http/body_text.hpp"
#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "src/support/log.hpp"
#include "src/web/message.hpp"

namespace velk::cache::remote {

namespace asio = boost::asio;
using velk_core::err;
using velk_core::Result;

namespace {

constexpr std::string_view kLog = "velk::cache::remote";

// The printable bytes a key keeps as they are in its path segment, besides
// letters, digits and "-._~": those a URI's path segment may hold (RFC
// 3986's sub-delimiters, ":" and "@"), the colon among them, so that a key
// of colon-separated parts stays readable. Every other byte is written
// %XX: controls, non-ASCII bytes, space and " # % / < > ? [ \ ] ^ ` { | },
// which the client's strict parser would refuse or read as another part.
constexpr std::string_view kSegmentKeeps = "!$&'()*+,:;=@";

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// The leading and trailing C0 controls and spaces a browser ignores around
// an address, and the tabs and line breaks it drops inside one.
std::string cleaned_address(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

}  // namespace

http::ClientOptions client_options(http::ClientOptions base) {
  base.user_agent = std::string(http::kBrowserUserAgent);
  base.total_timeout = kRequestTimeout;
  base.connect_timeout.reset();
  base.redirects = http::RedirectPolicy::none();
  return base;
}

RemoteCache::RemoteCache(asio::io_context& io, std::string base_url, std::string token, http::ClientOptions options)
    : base_url_(std::move(base_url)), token_(std::move(token)) {
  // A redirect would carry the bearer token to wherever the answer points.
  options.redirects = http::RedirectPolicy::none();
  client_ = std::make_shared<const http::Client>(io, std::move(options));
}

std::optional<std::string> RemoteCache::url_for(std::string_view segment, std::string_view key) const {
  // Parsed at every call: the base is a setting, taken as it was given.
  std::string address = cleaned_address(base_url_);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  const std::string scheme = velk_core::ascii::to_lower(parsed->scheme());
  const std::string host = velk_core::ascii::to_lower(parsed->encoded_host());
  // The token must not travel in the clear; loopback stays on the machine.
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host))) return std::nullopt;

  // The path always starts with "/" below an authority; one trailing empty
  // segment is dropped before appending, a second one before it stays.
  std::string path(parsed->encoded_path());
  if (path.empty()) path = "/";
  if (path.back() == '/') path.pop_back();
  for (std::string_view s : {segment, key}) {
    if (s == "." || s == "..") continue;
    path += '/';
    path += velk_core::percent::percent_encode(s, kSegmentKeeps);
  }

  std::string out = scheme + "://" + std::string(parsed->encoded_authority()) + path;
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
  return out;
}

asio::awaitable<Result<http::Response, http::Error>> RemoteCache::send(http::Request request) const {
  if (!web::is_header_text(token_)) {
    co_return err(http::Error{http::ErrorKind::Transport, "the token cannot be sent as a header value"});
  }
  request.bearer = token_;
  request.body_cap = kMaxBodyBytes;
  auto task = client_->send(std::move(request));
  co_return co_await std::move(task);
}

asio::awaitable<std::optional<std::string>> RemoteCache::get(std::string key) const {
  auto address = url_for("c", key);
  if (!address) co_return std::nullopt;
  http::Request request;
  request.method = "GET";
  request.url = std::move(*address);
  auto task = send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) {
    // An oversized body is a body that could not be read: a silent miss.
    if (answer.error().kind != http::ErrorKind::BodyTooLarge) {
      support::log::debug(kLog, "remote cache get failed: " + answer.error().message);
    }
    co_return std::nullopt;
  }
  if (answer->status != 200) co_return std::nullopt;
  co_return http::body_text(*answer);
}

asio::awaitable<void> RemoteCache::set(std::string key, std::string value, std::uint64_t ttl_seconds) const {
  auto address = url_for("c", key);
  if (!address) {
    support::log::debug(kLog, "remote cache set: bad base url");
    co_return;
  }
  http::Request request;
  request.method = "PUT";
  request.url = std::move(*address);
  request.headers.emplace_back("X-Cache-TTL", std::to_string(ttl_seconds));
  request.body = std::move(value);
  auto task = send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) {
    support::log::debug(kLog, "remote cache set failed: " + answer.error().message);
  } else if (!answer->is_success()) {
    support::log::debug(kLog, "remote cache set refused: " + http::status_line(answer->status));
  }
}

asio::awaitable<LockOutcome> RemoteCache::lock(std::string key, std::uint64_t ttl_seconds) const {
  auto address = url_for("lock", key);
  if (!address) {
    support::log::debug(kLog, "remote cache lock: bad base url");
    co_return LockOutcome::Unavailable;
  }
  http::Request request;
  request.method = "POST";
  request.url = std::move(*address);
  request.headers.emplace_back("X-Cache-TTL", std::to_string(ttl_seconds));
  auto task = send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) co_return LockOutcome::Unavailable;
  co_return answer->status == 204 ? LockOutcome::Taken : LockOutcome::Held;
}

asio::awaitable<bool> RemoteCache::try_lock(std::string key, std::uint64_t ttl_seconds) const {
  auto task = lock(std::move(key), ttl_seconds);
  auto outcome = co_await std::move(task);
  co_return outcome == LockOutcome::Taken;
}

}  // namespace velk::cache::remote
