#include "src/modules/push.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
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
#include "src/support/log.hpp"

namespace velk::modules::push {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPublicKeyBytes = 65;
constexpr std::size_t kPrivateKeyBytes = 32;
constexpr std::size_t kAuthSecretBytes = 16;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kTagBytes = 16;
constexpr std::uint32_t kRecordSize = 4096;
// Every push service must take a body of 4096 bytes; a larger one may be
// refused, so it is never sent.
constexpr std::size_t kMaxBodyBytes = 4096;
// Salt, record size, key length and the sender's key ahead of the record.
constexpr std::size_t kHeaderBytes = kSaltBytes + 4 + 1 + kPublicKeyBytes;
// The payload, its delimiter and the tag make the record.
constexpr std::size_t kMaxPayloadBytes = kMaxBodyBytes - kHeaderBytes - 1 - kTagBytes;
// The answer of a push service is never read; a bound keeps a hostile one
// from filling memory.
constexpr std::size_t kAnswerCap = 64 * 1024;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using Kdf = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF, EVP_KDF_free>>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Key material in a string, overwritten when it goes.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// A key from its parts; `priv` may be null for a public key alone.
Pkey ec_key(const BIGNUM* priv, std::string_view pub) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1) return nullptr;
  if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) return nullptr;
  if (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1) return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(out);
}

// A browser's raw uncompressed point, checked to lie on the curve.
Pkey public_key(std::string_view raw) {
  if (raw.size() != kPublicKeyBytes || raw[0] != 0x04) return nullptr;
  Group group = p256();
  Point point(group ? EC_POINT_new(group.get()) : nullptr);
  if (!point || EC_POINT_oct2point(group.get(), point.get(), u8(raw), raw.size(), nullptr) != 1) return nullptr;
  return ec_key(nullptr, raw);
}

// A key pair from the raw 32-byte scalar, and its raw public point.
Pkey private_key(std::string_view raw, std::string& public_out) {
  if (raw.size() != kPrivateKeyBytes) return nullptr;
  Group group = p256();
  if (!group) return nullptr;
  Bignum priv(BN_bin2bn(u8(raw), static_cast<int>(raw.size()), nullptr));
  if (!priv || BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) return nullptr;
  Point point(EC_POINT_new(group.get()));
  if (!point || EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1) return nullptr;
  std::array<unsigned char, kPublicKeyBytes> pub{};
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) !=
      pub.size()) {
    return nullptr;
  }
  public_out.assign(reinterpret_cast<const char*>(pub.data()), pub.size());
  return ec_key(priv.get(), public_out);
}

std::optional<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
    return std::nullopt;
  }
  std::string out(length, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

// HKDF-SHA256, extract then expand.
std::optional<std::string> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                                std::size_t length) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> aes128gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), u8(key), u8(nonce), nullptr) != 1) {
    return std::nullopt;
  }
  std::string out(plain.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &written, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + written + last) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string with_zero(std::string_view label) {
  std::string out(label);
  out.push_back('\0');
  return out;
}

// ES256 over `data`, as the raw r || s that JWS asks for.
std::optional<std::string> sign_es256(EVP_PKEY* key, std::string_view data) {
  MdCtx md(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, u8(data), data.size()) != 1) {
    return std::nullopt;
  }
  std::vector<unsigned char> der(length);
  if (EVP_DigestSign(md.get(), der.data(), &length, u8(data), data.size()) != 1) return std::nullopt;
  const unsigned char* cursor = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!sig) return std::nullopt;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(64, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, dst, 32) != 32 || BN_bn2binpad(s, dst + 32, 32) != 32) return std::nullopt;
  return out;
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

std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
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
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), u8(bytes), bytes.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string normal(text);
  for (char& c : normal) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (normal.ends_with('=')) normal.pop_back();
  if (normal.ends_with('=')) normal.pop_back();
  std::string out(normal.size(), '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), normal.data(), normal.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != normal.data() + normal.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string endpoint_key(std::string_view endpoint) { return support::digest::sha256_hex(endpoint); }

std::optional<std::string> encrypt(std::string_view payload, std::string_view ua_public, std::string_view auth_secret,
                                   std::string_view sender_private, std::string_view salt) {
  if (auth_secret.size() != kAuthSecretBytes || salt.size() != kSaltBytes) return std::nullopt;
  if (payload.size() > kMaxPayloadBytes) return std::nullopt;
  Pkey peer = public_key(ua_public);
  std::string as_public;
  Pkey own = private_key(sender_private, as_public);
  if (!peer || !own) return std::nullopt;
  auto shared = ecdh(own.get(), peer.get());
  if (!shared) return std::nullopt;
  Secret ecdh_secret(std::move(*shared));
  std::string key_info = with_zero("WebPush: info");
  key_info.append(ua_public).append(as_public);
  auto ikm = hkdf(auth_secret, ecdh_secret.bytes, key_info, 32);
  if (!ikm) return std::nullopt;
  Secret input(std::move(*ikm));
  auto cek = hkdf(salt, input.bytes, with_zero("Content-Encoding: aes128gcm"), 16);
  auto nonce = hkdf(salt, input.bytes, with_zero("Content-Encoding: nonce"), 12);
  if (!cek || !nonce) return std::nullopt;
  Secret content_key(std::move(*cek));
  std::string plain(payload);
  plain.push_back('\x02');  // the last (and only) record, no padding
  auto sealed = aes128gcm_seal(content_key.bytes, *nonce, plain);
  if (!sealed) return std::nullopt;
  std::string body(salt);
  body += be32(kRecordSize);
  body.push_back(static_cast<char>(as_public.size()));
  body += as_public;
  body += *sealed;
  return body;
}

std::optional<std::string> vapid_authorization(std::string_view private_key_text, std::string_view endpoint,
                                               std::string_view subject, std::uint64_t now) {
  auto audience = origin_of(endpoint);
  auto decoded = base64url_decode(private_key_text);
  if (!audience || !decoded) return std::nullopt;
  Secret raw(std::move(*decoded));
  std::string public_raw;
  Pkey key = private_key(raw.bytes, public_raw);
  if (!key) return std::nullopt;
  velk_core::json::Object header = {{"alg", "ES256"}, {"typ", "JWT"}};
  velk_core::json::Object claims = {{"aud", *audience}, {"exp", now + kVapidTokenSeconds}, {"sub", std::string(subject)}};
  std::string signing_input;
  try {
    signing_input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
  } catch (const std::exception&) {
    return std::nullopt;  // a subject that is not UTF-8
  }
  auto signature = sign_es256(key.get(), signing_input);
  if (!signature) return std::nullopt;
  return "vapid t=" + signing_input + "." + base64url_encode(*signature) + ", k=" + base64url_encode(public_raw);
}

std::optional<SignedMessage> build_signed(const context::config::PushConfig& config, const PushSubscription& subscription,
                                          std::string_view payload) {
  if (payload.size() > kMaxPayloadBytes) {
    support::log::warn("push", "web push: message trop long, non envoyé",
              {{"bytes", std::to_string(payload.size())}, {"max", std::to_string(kMaxPayloadBytes)}});
    return std::nullopt;
  }
  auto authorization = vapid_authorization(config.private_key, subscription.endpoint, config.subject, unix_now());
  auto ua_public = base64url_decode(subscription.keys.p256dh);
  auto auth_secret = base64url_decode(subscription.keys.auth);
  if (!authorization || !ua_public || !auth_secret) return std::nullopt;

  // This message's own key pair, used once.
  Pkey ephemeral(EVP_EC_gen("P-256"));
  BIGNUM* scalar = nullptr;
  if (!ephemeral || EVP_PKEY_get_bn_param(ephemeral.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
    return std::nullopt;
  }
  Bignum owned(scalar);
  Secret sender(std::string(kPrivateKeyBytes, '\0'));
  if (BN_bn2binpad(owned.get(), reinterpret_cast<unsigned char*>(sender.bytes.data()), kPrivateKeyBytes) !=
      static_cast<int>(kPrivateKeyBytes)) {
    return std::nullopt;
  }
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1) {
    return std::nullopt;
  }
  auto body = encrypt(payload, *ua_public, *auth_secret, sender.bytes, salt);
  if (!body) return std::nullopt;
  return SignedMessage{subscription.endpoint, kMessageTtlSeconds, std::move(*authorization), std::move(*body)};
}

http::ClientOptions push_client_options() {
  http::ClientOptions options;
  options.redirects = http::RedirectPolicy::none();
  options.connect_timeout = std::nullopt;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPushTimeout);
  return options;
}

http::Client push_client(const context::AppState& state) {
  return http::Client(*state.io, context::with_seams(push_client_options(), state.transport));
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
  if (answer->status == 404 || answer->status == 410) co_return DeliveryOutcome::Gone;
  support::log::warn("push", "web push refusé par le service", {{"status", std::to_string(answer->status)}});
  co_return DeliveryOutcome::Failed;
}

asio::awaitable<SendReport> send_to_user(cache::Cache cache, context::config::PushConfig config, http::Client client,
                                         std::string user_id, Payload payload) {
  const std::string text = velk_core::json::to_string(payload);
  auto read = cache.hgetall(subs_key(user_id));
  const auto entries = co_await std::move(read);
  SendReport report;
  for (const auto& [key, stored] : entries) {
    auto subscription = velk_core::json::from_string<PushSubscription>(stored);
    if (!subscription) {
      auto drop = forget(cache, user_id, key);
      co_await std::move(drop);
      continue;
    }
    auto message = build_signed(config, *subscription, text);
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
  if (!known && entries.size() >= kMaxDevices) co_return false;
  std::string text;
  try {
    text = velk_core::json::to_string(subscription);
  } catch (const std::exception&) {
    co_return false;
  }
  auto owner_read = cache.get<std::string>(owner_key(field));
  const auto owner = co_await std::move(owner_read);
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

asio::awaitable<bool> has_subscription(cache::Cache cache, std::string user_id) {
  auto probe = cache.exists(subs_key(user_id));
  co_return co_await std::move(probe);
}

}  // namespace velk::modules::push
