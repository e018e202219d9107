// The client of the remote shared cache: an outside key/value service,
// reached over HTTPS with a bearer token, through which installations share
// the scraped data that is the same for every student. Three requests: read,
// write with a lifetime, and a short-lived lock. Every failure ends as a miss,
// a lost write or a lock not taken; none reaches the caller as an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "src/http/client.hpp"

namespace velk::cache::remote {

// One bound per request: connection, request, answer and body together.
inline constexpr std::chrono::seconds kRequestTimeout{8};
// A value larger than this is not taken in (it counts as a miss).
inline constexpr std::size_t kMaxBodyBytes = 8u * 1024 * 1024;

// What a lock request came to. `Unavailable` is kept apart from `Held` so
// that a service that cannot be reached is not mistaken for another holder.
enum class LockOutcome {
  Taken,        // the service answered 204
  Held,         // the service answered, with anything else
  Unavailable,  // no answer: bad base address, transport failure, time-out
};

// The settings of the cache's own HTTP client: the browser user agent, one
// total time-out per request and no separate connect time-out. Redirects
// are off whatever `base` says (see `RemoteCache`).
http::ClientOptions client_options(http::ClientOptions base = {});

class RemoteCache {
 public:
  // Builds the client this cache alone uses. Redirects are never followed,
  // so the token goes nowhere but the configured address.
  RemoteCache(boost::asio::io_context& io, std::string base_url, std::string token,
              http::ClientOptions options = client_options());

  const std::string& base_url() const { return base_url_; }
  const http::Client& client() const { return *client_; }

  // The address of `key` under the path segment `segment`, or none when the
  // base address is unusable: it does not parse, has no host, or is not
  // https (plain http is allowed for loopback hosts only).
  std::optional<std::string> url_for(std::string_view segment, std::string_view key) const;
  std::optional<std::string> url(std::string_view key) const { return url_for("c", key); }

  // The body of a 200 answer; none for every other outcome.
  boost::asio::awaitable<std::optional<std::string>> get(std::string key) const;
  // PUT of `value` with its lifetime; failures are debug events only.
  boost::asio::awaitable<void> set(std::string key, std::string value, std::uint64_t ttl_seconds) const;
  // True exactly when the service answered 204.
  boost::asio::awaitable<bool> try_lock(std::string key, std::uint64_t ttl_seconds) const;
  boost::asio::awaitable<LockOutcome> lock(std::string key, std::uint64_t ttl_seconds) const;

 private:
  boost::asio::awaitable<velk_core::Result<http::Response, http::Error>> send(http::Request request) const;

  std::string base_url_;
  std::string token_;  // a secret: never logged, never put into an error text
  std::shared_ptr<const http::Client> client_;
};

}  // namespace velk::cache::remote
