/*
 * Receives Web Push messages and opens them independently of the sender's code, sharing only its
 * base64url helpers. Adding a device creates its keys, stores them and registers a route; each
 * post to that route has its VAPID token checked and its body decrypted, and the outcome is
 * appended to the deliveries. The device's script is answered whatever the outcome, so tests must
 * look at the delivery to learn whether a message was good. Devices and deliveries are shared with
 * the server's threads under one mutex.
 */
#include "tests/fakes/push_service.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <map>
#include <stdexcept>

#include "core/json.hpp"
#include "src/modules/push.hpp"

namespace velk::fakes {

namespace {

using velk::modules::push::base64url_decode;
using velk::modules::push::base64url_encode;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Pkey generate() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("push fake: key generation failed");
  return key;
}

std::string public_point(EVP_PKEY* key) {
  // An uncompressed P-256 point: one format byte, then 32 bytes each for X and Y.
  unsigned char buf[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &length) != 1) {
    throw std::runtime_error("push fake: no public key");
  }
  return std::string(reinterpret_cast<char*>(buf), length);
}

std::string private_scalar(EVP_PKEY* key) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1) throw std::runtime_error("push fake: no scalar");
  std::string out(32, '\0');
  // Pads on the left, so a scalar with leading zero bytes still fills 32 bytes.
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  return out;
}

// A P-256 public key from its raw point, by way of a key that has the group.
Pkey peer_from_point(EVP_PKEY* same_group, std::string_view point) {
  Pkey peer(EVP_PKEY_new());
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), same_group) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), u8(point), point.size()) != 1) {
    // Null here means the bytes are not a valid point on the curve; both callers treat that as a
    // bad message and not as a failure of the fake.
    return nullptr;
  }
  return peer;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// HKDF written out with HMAC, apart from the sender's own KDF call.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}
std::string hkdf(std::string_view salt, std::string_view ikm, std::string info, std::size_t length) {
  // Extract: the salt is the HMAC key and the input secret is the data. Swapping them gives a
  // different key.
  const std::string prk = hmac(salt, ikm);
  // The expand step's block counter. Only block 1 is computed, so `length` must not exceed 32.
  info.push_back('\x01');
  return hmac(prk, info).substr(0, length);  // one block is enough for 32 bytes
}

// Opens an aes128gcm body: 16 bytes of salt, 4 of record size, 1 of key id length, the key id (the
// sender's public point), then the ciphertext with its tag. The record size is not read, and all
// that follows the key id is taken as one record. Malformed or unauthentic input gives nullopt.
std::optional<std::string> decrypt(EVP_PKEY* browser, std::string_view auth, std::string_view body) {
  if (body.size() < 21) return std::nullopt;
  const std::string_view salt = body.substr(0, 16);
  const std::size_t id_length = static_cast<unsigned char>(body[20]);
  // 17 is the 16-byte tag plus at least the padding delimiter. With a 65-byte point the smallest
  // accepted body is 21 + 65 + 17 = 103 bytes. This also keeps the tag's offset below from
  // wrapping.
  if (body.size() < 21 + id_length + 17) return std::nullopt;
  const std::string_view sender = body.substr(21, id_length);
  const std::string_view sealed = body.substr(21 + id_length);
  Pkey peer = peer_from_point(browser, sender);
  if (!peer) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(browser, nullptr);
  std::string secret(32, '\0');
  std::size_t length = secret.size();
  const bool derived = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(secret.data()), &length) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!derived) return std::nullopt;
  // The info is the label, a zero byte, the receiver's point and the sender's point, in that
  // order: 13 + 1 + 65 + 65 = 144 bytes. The sender must build the same bytes or the keys differ.
  std::string key_info("WebPush: info", 13);
  key_info.push_back('\0');
  key_info += public_point(browser);
  key_info += sender;
  const std::string ikm = hkdf(auth, secret, key_info, 32);
  // The explicit lengths keep the closing zero byte, which belongs to the info: 27 characters + 1
  // = 28, and 23 + 1 = 24 for the nonce. Without them the string would stop before it.
  const std::string cek = hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm\0", 28), 16);
  const std::string nonce = hkdf(salt, ikm, std::string("Content-Encoding: nonce\0", 24), 12);

  const std::string_view cipher = sealed.substr(0, sealed.size() - 16);
  std::string tag(sealed.substr(sealed.size() - 16));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string plain(cipher.size(), '\0');
  int out = 0;
  int last = 0;
  // The tag has to be set before the final call, which is where it is compared; until that
  // succeeds, the bytes in `plain` are unauthenticated.
  const bool opened = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u8(cek), u8(nonce)) == 1 &&
                      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &out, u8(cipher),
                                        static_cast<int>(cipher.size())) == 1 &&
                      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
                      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(plain.data()) + out, &last) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!opened) return std::nullopt;
  // Padding: zeros after the delimiter 2 of the last record.
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  // For example "hi", 02, 00, 00 loses its zeros, then the 02, and gives "hi". A record ending in
  // 01, which announces another record, is refused.
  if (plain.empty() || plain.back() != '\x02') return std::nullopt;
  plain.pop_back();
  return plain;
}

// Fills the token fields of `d` from an Authorization value.
void check_vapid(std::string_view authorization, PushDelivery& d) {
  if (!authorization.starts_with("vapid ")) return;
  std::string token;
  for (std::string_view rest = authorization.substr(6); !rest.empty();) {
    std::string_view item = rest.substr(0, rest.find(','));
    // A shorter item means a comma was found and is skipped; otherwise this was the last item and
    // the loop ends.
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : std::string_view{};
    while (item.starts_with(' ')) item.remove_prefix(1);
    if (item.starts_with("t=")) token = item.substr(2);
    if (item.starts_with("k=")) d.vapid_key = item.substr(2);
  }
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  // Needs two separate dots. For "a.b.c" they are at 1 and 3, so the claims are the 3 - 1 - 1 = 1
  // character from position 2, "b".
  if (dot1 == std::string::npos || dot1 == dot2) return;
  auto claims_text = base64url_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = base64url_decode(token.substr(dot2 + 1));
  auto point = base64url_decode(d.vapid_key);
  auto header_text = base64url_decode(token.substr(0, dot1));
  if (!claims_text || !signature || !point || !header_text || signature->size() != 64) return;
  auto header = velk_core::json::parse(*header_text);
  auto claims = velk_core::json::parse(*claims_text);
  if (!header || !claims || header->value("alg", "") != "ES256") return;
  // Filled before the signature is checked, so these claims can be present while `signature_ok` is
  // false.
  d.audience = claims->value("aud", "");
  d.subject = claims->value("sub", "");
  d.expires = claims->value("exp", std::int64_t{0});

  // This throwaway key only lends its curve parameters to the signer's point.
  Pkey group = generate();
  Pkey signer = peer_from_point(group.get(), *point);
  if (!signer) return;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The token carries r and s as two raw 32-byte halves, while EVP_DigestVerify expects DER, hence
  // the conversion. The signature object takes ownership of both numbers and frees them with
  // itself.
  ECDSA_SIG_set0(sig, BN_bin2bn(u8(*signature), 32, nullptr), BN_bin2bn(u8(*signature) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The signature covers the still-encoded header and claims with the dot between them, "a.b" of
  // "a.b.c".
  const std::string signed_part = token.substr(0, dot2);
  d.signature_ok = der_length > 0 && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, signer.get()) == 1 &&
                   EVP_DigestVerify(md, der, static_cast<std::size_t>(der_length), u8(signed_part),
                                    signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
}

}  // namespace

VapidKeys VapidKeys::make() {
  Pkey key = generate();
  return {base64url_encode(private_scalar(key.get())), base64url_encode(public_point(key.get()))};
}

struct PushService::Impl {
  struct Device {
    Pkey key;
    std::string auth;
  };
  FakeServer* server = nullptr;
  std::string host;
  mutable std::mutex mutex;
  std::map<std::string, Device> devices;
  std::vector<PushDelivery> deliveries;
};

PushService::PushService(FakeServer& server, std::string host) : impl_(std::make_shared<Impl>()) {
  impl_->server = &server;
  impl_->host = std::move(host);
}

PushService::~PushService() = default;

velk_core::push::PushSubscription PushService::add_device(const std::string& name, Script script) {
  Pkey key = generate();
  const std::string auth = random_bytes(16);
  // Built before the key is moved into the map, while `key` still owns it.
  velk_core::push::PushSubscription sub{"https://" + impl_->host + "/send/" + name,
                                        {base64url_encode(public_point(key.get())), base64url_encode(auth)}};
  {
    std::lock_guard lock(impl_->mutex);
    // Stored before the route exists, so the lookup by name in the handler finds it. Adding a name
    // again replaces its keys, and messages for the earlier subscription no longer decrypt.
    impl_->devices[name] = Impl::Device{std::move(key), auth};
  }
  // A weak reference, so the route does not keep the service alive; a post that arrives after it
  // is gone gets 500.
  std::weak_ptr<Impl> weak = impl_;
  impl_->server->route(impl_->host, "POST", "/send/" + name, [weak, name, script](const Recorded& r) {
    auto impl = weak.lock();
    if (!impl) return Script{500, {}, ""};
    std::lock_guard lock(impl->mutex);
    const auto& device = impl->devices.at(name);
    PushDelivery d;
    d.device = name;
    d.request = r;
    check_vapid(r.header("authorization"), d);
    d.payload = decrypt(device.key.get(), device.auth, r.body);
    impl->deliveries.push_back(std::move(d));
    return script;
  });
  return sub;
}

std::vector<PushDelivery> PushService::deliveries() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy made under the lock, so later posts do not alter what the caller holds.
  return impl_->deliveries;
}

}  // namespace velk::fakes
