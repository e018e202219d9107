/*
 * Keeps the push subscriptions of each user's devices in the cache and sends them encrypted,
 * signed messages. For each stored entry, send_to_user has build_signed make the token and the
 * encrypted body, then deliver posts them, and the outcome decides whether the entry stays.
 * Encryption and signing come from a module loaded on first use; without it no message can be
 * built and each attempt counts as failed. A subscription lives in two places, a field in its
 * user's hash and an owner key naming that user, both under the endpoint's digest, and
 * store_subscription and forget must change them together.
 */
#include "src/modules/push.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "src/context/app_state.hpp"
#include "src/support/digest.hpp"
#include "src/modules/push_part.hpp"
#include "src/support/log.hpp"
#include "src/support/modules.hpp"

namespace velk::modules::push {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "velk::modules::push";

// The answer of a push service is never read; a bound keeps a hostile one
// from filling memory.
constexpr std::size_t kAnswerCap = 64 * 1024;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The cryptography's module, loaded at the first message; null when it
// cannot be.
const Part* part() {
  // The static is initialised once, even with several threads calling. A failed load is remembered
  // as well: the null stays until the process ends and loading is not tried again.
  static const Part* loaded = [] {
    auto entry = reinterpret_cast<VelkWebpushEntry>(support::modules::load_entry(kPartFile, kPartEntry));
    return entry != nullptr ? entry() : nullptr;
  }();
  return loaded;
}

// The origin of an endpoint, the audience of its token: scheme and host in
// lower case, and the port only when it is not the scheme's default.
std::optional<std::string> origin_of(std::string_view endpoint) {
  auto url = boost::urls::parse_uri(endpoint);
  if (!url || url->encoded_host().empty() || url->has_userinfo()) return std::nullopt;
  const std::string scheme = velk_core::ascii::to_lower(url->scheme());
  std::string origin = scheme + "://" + velk_core::ascii::to_lower(url->encoded_host());
  const bool default_port = (scheme == "https" && url->port_number() == 443) ||
                            (scheme == "http" && url->port_number() == 80);
  if (url->has_port() && !url->port().empty() && !default_port) origin += ":" + std::string(url->port());
  return origin;
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string subs_key(std::string_view user_id) { return std::string(kSubsPrefix).append(user_id); }
std::string owner_key(std::string_view key) { return std::string(kOwnerPrefix).append(key); }

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts a terminating zero: 3 bytes need 4 characters and a 5-byte buffer. The
  // resize below cuts the string back to the 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(bytes), bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// Accepts the standard and the URL-safe alphabet, with or without padding, by rewriting the text
// to the one form the decoder is told to expect. At most two "=" are removed; a third stays and
// makes the decoding fail.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string normal(text);
  for (char& c : normal) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (normal.ends_with('=')) normal.pop_back();
  if (normal.ends_with('=')) normal.pop_back();
  // The text's own length is always room enough, as 4 characters decode to 3 bytes; the real
  // length is set after decoding.
  std::string out(normal.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character and still reports
  // success, so the end must be compared with the text's end to refuse trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), normal.data(), normal.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != normal.data() + normal.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// Gives every endpoint, however long, a name of fixed length that serves both as the field in the
// user's hash and as the tail of the owner key.
std::string endpoint_key(std::string_view endpoint) { return support::digest::sha256_hex(endpoint); }

std::optional<std::string> encrypt(std::string_view payload, std::string_view ua_public, std::string_view auth_secret,
                                   std::string_view sender_private, std::string_view salt) {
  const Part* crypto = part();
  if (crypto == nullptr) return std::nullopt;
  return crypto->encrypt(payload, ua_public, auth_secret, sender_private, salt);
}

// Nullopt when the endpoint has no usable origin, the key does not decode or sign, or the module
// is missing. The caller supplies the time, and the token expires kVapidTokenSeconds after it.
std::optional<std::string> vapid_authorization(std::string_view private_key_text, std::string_view endpoint,
                                               std::string_view subject, std::uint64_t now) {
  auto audience = origin_of(endpoint);
  auto decoded = base64url_decode(private_key_text);
  if (!audience || !decoded) return std::nullopt;
  Secret raw(std::move(*decoded));
  const Part* crypto = part();
  if (crypto == nullptr) return std::nullopt;
  velk_core::json::Object header = {{"alg", "ES256"}, {"typ", "JWT"}};
  velk_core::json::Object claims = {{"aud", *audience}, {"exp", now + kVapidTokenSeconds}, {"sub", std::string(subject)}};
  std::string signing_input;
  try {
    // The signature covers exactly this text, so the same string is signed and sent; dumping the
    // objects a second time for the header would risk a mismatch.
    signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  } catch (const std::exception&) {
    return std::nullopt;  // a subject that is not UTF-8
  }
  auto signed_input = crypto->sign(raw.bytes, signing_input);
  if (!signed_input) return std::nullopt;
  return "vapid t=" + signing_input + "." + base64url_encode(signed_input->signature) +
         ", k=" + base64url_encode(signed_input->public_raw);
}

std::optional<SignedMessage> build_signed(const context::config::PushConfig& config, const PushSubscription& subscription,
                                          std::string_view payload) {
  // Measured on the plain text, before any key work is done.
  if (payload.size() > kMaxPayloadBytes) {
    support::log::warn(kLog, "web push: message trop long, non envoyé",
              {{"bytes", std::to_string(payload.size())}, {"max", std::to_string(kMaxPayloadBytes)}});
    return std::nullopt;
  }
  // Made anew for each subscription, because the token's audience is the origin of that
  // subscription's endpoint.
  auto authorization = vapid_authorization(config.private_key, subscription.endpoint, config.subject, unix_now());
  auto ua_public = base64url_decode(subscription.keys.p256dh);
  auto auth_secret = base64url_decode(subscription.keys.auth);
  if (!authorization || !ua_public || !auth_secret) return std::nullopt;

  // This message's own key pair, used once.
  const Part* crypto = part();
  std::optional<std::string> scalar = crypto != nullptr ? crypto->new_private_key() : std::nullopt;
  if (!scalar) return std::nullopt;
  Secret sender(std::move(*scalar));
  // Drawn afresh for each message, like the key pair: the content key and nonce are derived from
  // both, and a repeat would encrypt two messages under the same pair.
  std::string salt(kSaltBytes, '\0');
  randombytes_buf(salt.data(), salt.size());
  auto body = encrypt(payload, *ua_public, *auth_secret, sender.bytes, salt);
  if (!body) return std::nullopt;
  return SignedMessage{subscription.endpoint, kMessageTtlSeconds, std::move(*authorization), std::move(*body)};
}

http::ClientOptions push_client_options() {
  http::ClientOptions options;
  // A redirect is not followed but comes back as the answer, which deliver counts as a failure.
  options.redirects = http::RedirectPolicy::none();
  // With no separate limit on connecting, the total timeout alone bounds the whole exchange.
  options.connect_timeout = std::nullopt;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPushTimeout);
  return options;
}

http::Client push_client(boost::asio::io_context& io, const http::ClientOptions& transport) {
  return http::Client(io, context::with_seams(push_client_options(), transport));
}


asio::awaitable<DeliveryOutcome> deliver(http::Client client, SignedMessage message) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(message.endpoint);
  request.headers = {{"TTL", std::to_string(message.ttl)},
                     {"Content-Encoding", "aes128gcm"},
                     {"Content-Type", "application/octet-stream"},
                     {"Authorization", std::move(message.authorization)}};
  request.body = std::move(message.body);
  request.body_cap = kAnswerCap;
  auto task = client.send(std::move(request));
  auto answer = co_await std::move(task);
  if (!answer) co_return DeliveryOutcome::Failed;
  if (answer->is_success()) co_return DeliveryOutcome::Delivered;
  // These two statuses say the subscription no longer exists, so the caller may delete it. Others,
  // such as 429 or 503, may pass: they give Failed, and the entry is kept for the next message.
  if (answer->status == 404 || answer->status == 410) co_return DeliveryOutcome::Gone;
  support::log::warn(kLog, "web push refusé par le service", {{"status", std::to_string(answer->status)}});
  co_return DeliveryOutcome::Failed;
}

asio::awaitable<SendReport> send_to_user(cache::Cache cache, context::config::PushConfig config, http::Client client,
                                         std::string user_id, Payload payload) {
  // Serialised once for all devices; only the encryption and the token differ from one to the
  // next.
  const std::string text = velk_core::json::to_string(payload);
  auto read = cache.hgetall(subs_key(user_id));
  const auto entries = co_await std::move(read);
  SendReport report;
  // Walks a copy read beforehand, so forget can delete from the stored hash during the loop.
  // Devices are served one after the other, and a slow one delays those behind it.
  for (const auto& [key, stored] : entries) {
    auto subscription = velk_core::json::from_string<PushSubscription>(stored);
    // An unreadable entry can never be sent to, so it is dropped, without being counted in the
    // report. The field name is enough for that, since it already is the digest forget expects.
    if (!subscription) {
      auto drop = forget(cache, user_id, key);
      co_await std::move(drop);
      continue;
    }
    auto message = build_signed(config, *subscription, text);
    // The entry stays here, because the cause may lie in the configuration, the payload or the
    // module rather than in the subscription.
    if (!message) {
      ++report.failed;
      continue;
    }
    auto send = deliver(client, std::move(*message));
    switch (co_await std::move(send)) {
      case DeliveryOutcome::Delivered:
        ++report.delivered;
        break;
      case DeliveryOutcome::Gone: {
        auto drop = forget(cache, user_id, key);
        co_await std::move(drop);
        ++report.pruned;
        break;
      }
      case DeliveryOutcome::Failed:
        ++report.failed;
        break;
    }
  }
  // The expiry belongs to the whole hash, so one device that was reached prolongs the entries of
  // the user's other devices too.
  if (report.delivered > 0) {
    auto renew = cache.touch(subs_key(user_id), kSubscriptionTtlSeconds);
    co_await std::move(renew);
  }
  co_return report;
}

asio::awaitable<bool> store_subscription(cache::Cache cache, std::string user_id, PushSubscription subscription) {
  const std::string hash = subs_key(user_id);
  const std::string field = endpoint_key(subscription.endpoint);
  auto read = cache.hgetall(hash);
  const auto entries = co_await std::move(read);
  bool known = false;
  for (const auto& entry : entries) known = known || entry.first == field;
  // A known endpoint only overwrites its own field, so a user already at kMaxDevices can still
  // refresh a device but not add one.
  if (!known && entries.size() >= kMaxDevices) co_return false;
  std::string text;
  // Serialised before the first write, so that a failure here leaves the cache as it was.
  try {
    text = velk_core::json::to_string(subscription);
  } catch (const std::exception&) {
    co_return false;
  }
  auto owner_read = cache.get<std::string>(owner_key(field));
  const auto owner = co_await std::move(owner_read);
  // The endpoint has changed hands, for instance when B signs in on a device A used before.
  // Without this removal, A's messages would still reach that device.
  if (owner && *owner != user_id) {
    auto moved = cache.hdel(subs_key(*owner), field);
    co_await std::move(moved);
  }
  auto write = cache.hset_with_ttl(hash, field, std::move(text), kSubscriptionTtlSeconds);
  co_await std::move(write);
  auto mark = cache.set(owner_key(field), user_id, kSubscriptionTtlSeconds);
  co_await std::move(mark);
  co_return true;
}

asio::awaitable<void> remove_subscription(cache::Cache cache, std::string user_id, std::string endpoint) {
  auto drop = forget(std::move(cache), std::move(user_id), endpoint_key(endpoint));
  co_await std::move(drop);
}

// Removes the user's own field in any case, then the owner key unless it names someone else. If B
// has since taken over an endpoint A once had, a late removal by A leaves B's key standing.
asio::awaitable<void> forget(cache::Cache cache, std::string user_id, std::string key) {
  auto remove = cache.hdel(subs_key(user_id), key);
  co_await std::move(remove);
  auto owner_read = cache.get<std::string>(owner_key(key));
  const auto owner = co_await std::move(owner_read);
  // Knowing an endpoint must not let a user erase another user's claim on it.
  if (owner && *owner != user_id) co_return;
  auto unmark = cache.del(owner_key(key));
  co_await std::move(unmark);
}

// Looks only for the user's hash and parses nothing, so an entry that send_to_user would drop as
// unreadable still counts.
asio::awaitable<bool> has_subscription(cache::Cache cache, std::string user_id) {
  auto probe = cache.exists(subs_key(user_id));
  co_return co_await std::move(probe);
}

}  // namespace velk::modules::push
