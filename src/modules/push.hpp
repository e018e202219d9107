// Web push: the students' browser subscriptions, kept per user in the
// cache, and the sending of small notifications to them (Web Push with
// VAPID signing and the aes128gcm content coding).
//
// Cache entries (never shared with the remote cache):
//   "push:subs:" + user id     hash: endpoint key -> subscription JSON, 400 days
//   "push:owner:" + endpoint key  the user who stored that endpoint last (a JSON string)
// The endpoint key is the SHA-256 of the endpoint address, in hexadecimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/json.hpp"
#include "core/push.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/http/client.hpp"

namespace velk::modules::push {

using velk_core::push::PushSubscription;

inline constexpr std::string_view kSubsPrefix = "push:subs:";
inline constexpr std::string_view kOwnerPrefix = "push:owner:";
inline constexpr std::uint64_t kSubscriptionTtlSeconds = 34'560'000;
inline constexpr std::size_t kMaxDevices = 10;
// How long a push service keeps an undelivered message.
inline constexpr std::uint32_t kMessageTtlSeconds = 2'419'200;
inline constexpr std::chrono::seconds kPushTimeout{10};
// Lifetime of a VAPID token; push services refuse more than 24 hours.
inline constexpr std::uint64_t kVapidTokenSeconds = 12 * 3600;

// What one notification shows; the service worker opens `url` on a click.
struct Payload {
  std::string title;
  std::string body;
  std::string url;

  static constexpr std::string_view json_name = "Payload";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("title", &Payload::title), field("body", &Payload::body), field("url", &Payload::url)};
  }
};

// One encrypted, signed message, ready to post. `authorization` is a bearer
// credential for the push service: never logged.
struct SignedMessage {
  std::string endpoint;
  std::uint32_t ttl = kMessageTtlSeconds;
  std::string authorization;  // "vapid t=<jwt>, k=<public key>"
  std::string body;           // aes128gcm: header, then one record
};

enum class DeliveryOutcome { Delivered, Gone, Failed };

struct SendReport {
  std::uint64_t delivered = 0;
  std::uint64_t pruned = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const SendReport&, const SendReport&) = default;
};

// URL-safe base64 without padding, as browsers and VAPID write keys.
std::string base64url_encode(std::string_view bytes);
// Accepts the URL-safe and the standard alphabet, with or without padding;
// none for anything else.
std::optional<std::string> base64url_decode(std::string_view text);

std::string endpoint_key(std::string_view endpoint);

// The aes128gcm body for one browser: `ua_public` is its raw 65-byte P-256
// key, `auth_secret` its 16-byte secret, `sender_private` the raw 32-byte
// private key of this message's own key pair and `salt` 16 random bytes.
// None when a key is unusable or the body would pass the 4096 bytes that
// every push service must accept (a payload of more than 3993 bytes).
std::optional<std::string> encrypt(std::string_view payload, std::string_view ua_public, std::string_view auth_secret,
                                   std::string_view sender_private, std::string_view salt);

// The VAPID Authorization value for `endpoint`, signed with the base64url
// raw private key; valid `kVapidTokenSeconds` from `now` (Unix seconds).
std::optional<std::string> vapid_authorization(std::string_view private_key, std::string_view endpoint,
                                               std::string_view subject, std::uint64_t now);

// Encrypts `payload` for the subscription with a fresh key pair and salt
// and signs it; none on any failure (bad settings, bad browser keys, a
// payload too long for one message, which is logged).
std::optional<SignedMessage> build_signed(const context::config::PushConfig& config, const PushSubscription& subscription,
                                          std::string_view payload);

// The push services' client: browser user agent, no redirects, 10 s a message.
http::ClientOptions push_client_options();
// That client on `io`, with the connection seams of `transport`.
http::Client push_client(boost::asio::io_context& io, const http::ClientOptions& transport);

// The push services' client of the route that sends a test message, built
// once with the services.
struct PushClient {
  http::Client client;
};

// One POST of the message: 2xx delivered, 404/410 gone, the rest failed.
boost::asio::awaitable<DeliveryOutcome> deliver(http::Client client, SignedMessage message);

// Sends `payload` to every stored device of the user, one after the other;
// gone and unreadable subscriptions are removed.
boost::asio::awaitable<SendReport> send_to_user(cache::Cache cache, context::config::PushConfig config, http::Client client,
                                                std::string user_id, Payload payload);

// False only for an 11th distinct endpoint of the user (or a subscription
// that cannot be written). An endpoint that another user held moves here.
boost::asio::awaitable<bool> store_subscription(cache::Cache cache, std::string user_id, PushSubscription subscription);
boost::asio::awaitable<void> remove_subscription(cache::Cache cache, std::string user_id, std::string endpoint);
// Drops the field from the user's hash, and the owner entry when it names
// this user (another user's claim on the endpoint is left alone).
boost::asio::awaitable<void> forget(cache::Cache cache, std::string user_id, std::string key);
boost::asio::awaitable<bool> has_subscription(cache::Cache cache, std::string user_id);

}  // namespace velk::modules::push
