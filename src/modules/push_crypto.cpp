// The web push cryptography, a module of its own (velk_webpush.so) loaded
// at the first message built: the general crypto library stays out of the
// program until then.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>
#include <vector>

#include "src/modules/push_part.hpp"

namespace velk::modules::push {

namespace {

// The release function is a template argument, so a deleter carries no state. A unique_ptr skips
// its deleter on null, which lets the code below wrap a library result first and test it
// afterwards. Bignum uses BN_clear_free, which zeroes the number before freeing it, because
// private scalars pass through it.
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

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// A key from its parts; `priv` may be null for a public key alone.
Pkey ec_key(const BIGNUM* priv, std::string_view pub) {
  // The builder may keep pointers to `pub` and `priv` until OSSL_PARAM_BLD_to_param runs, so both
  // must stay alive until then.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1) return nullptr;
  if (OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1) return nullptr;
  if (priv && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1) return nullptr;
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* out = nullptr;
  // The selection has to match what was pushed: a key pair when `priv` was given, the public half
  // alone otherwise. The two halves are not compared here; private_key keeps them consistent by
  // deriving the point from the scalar.
  if (EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(out);
}

// A browser's raw uncompressed point, checked to lie on the curve.
Pkey public_key(std::string_view raw) {
  // 0x04 marks the uncompressed form, 1 + 32 + 32 = 65 bytes. The length is tested first, so
  // raw[0] is never read from an empty view.
  if (raw.size() != kPublicKeyBytes || raw[0] != 0x04) return nullptr;
  Group group = p256();
  // The decoded point serves only as the curve check, since oct2point fails for coordinates off
  // the curve. ec_key is then given the raw bytes again.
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
  // A usable scalar lies between 1 and the group order minus 1. Zero would give the point at
  // infinity, which has no 65-byte encoding.
  if (!priv || BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) return nullptr;
  Point point(EC_POINT_new(group.get()));
  // With the second point and its factor null, this computes just the generator times `priv`,
  // which is the public point.
  if (!point || EC_POINT_mul(group.get(), point.get(), priv.get(), nullptr, nullptr, nullptr) != 1) return nullptr;
  std::array<unsigned char, kPublicKeyBytes> pub{};
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) !=
      pub.size()) {
    return nullptr;
  }
  // Written once the point is known. encrypt_message puts these bytes into both the key derivation
  // and the message header, so they must be the exact encoding of this key.
  public_out.assign(reinterpret_cast<const char*>(pub.data()), pub.size());
  return ec_key(priv.get(), public_out);
}

std::optional<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t length = 0;
  // The final 1 asks the library to validate the peer key as well. The derive call with a null
  // buffer reports the size to allocate.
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
  // The parameter constructor takes a non-const char pointer, hence a local array instead of a
  // literal; size 0 makes it measure the string itself. The const_casts below exist for the same
  // reason, and the derivation only reads those buffers.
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

// Returns the ciphertext followed by the 16-byte tag. The key must be 16 bytes and the nonce 12,
// the GCM default; neither length is tested here, so the caller's hkdf lengths have to stay as
// they are.
std::optional<std::string> aes128gcm_seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), EVP_aes_128_gcm(), u8(key), u8(nonce), nullptr) != 1) {
    return std::nullopt;
  }
  std::string out(plain.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int last = 0;
  // GCM adds no padding, so `written` equals the plain size and the final step adds nothing; the
  // tag therefore lands in the last 16 bytes. It can be fetched only after the final step. The
  // cast to int holds because encrypt_message caps the payload.
  if (EVP_EncryptUpdate(ctx.get(), dst, &written, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + written + last) != 1) {
    return std::nullopt;
  }
  return out;
}

// The zero byte is part of the derivation labels. Converting a literal to string_view drops its
// terminator, so it has to be appended explicitly.
std::string with_zero(std::string_view label) {
  std::string out(label);
  out.push_back('\0');
  return out;
}

// ES256 over `data`, as the raw r || s that JWS asks for.
std::optional<std::string> sign_es256(EVP_PKEY* key, std::string_view data) {
  MdCtx md(EVP_MD_CTX_new());
  std::size_t length = 0;
  // The null-buffer call gives the largest DER size. The second call lowers `length` to the real
  // one, which varies between signatures, and that value is what the DER parser must be given.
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
  // r and s belong to `sig` and may be shorter than 32 bytes. Each is left-padded with zeros to
  // its fixed half, because a reader splits the 64 bytes in the middle.
  if (BN_bn2binpad(r, dst, 32) != 32 || BN_bn2binpad(s, dst + 32, 32) != 32) return std::nullopt;
  return out;
}

// Big-endian, filled from the last byte backwards: 4096 is 0x1000 and becomes 00 00 10 00.
std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

std::optional<std::string> encrypt_message(std::string_view payload, std::string_view ua_public, std::string_view auth_secret,
                                   std::string_view sender_private, std::string_view salt) {
  if (auth_secret.size() != kAuthSecretBytes || salt.size() != kSaltBytes) return std::nullopt;
  // The header takes 16 + 4 + 1 + 65 = 86 bytes, so the limit is 4096 - 86 - 1 - 16 = 3993 bytes
  // of payload.
  if (payload.size() > kMaxPayloadBytes) return std::nullopt;
  Pkey peer = public_key(ua_public);
  std::string as_public;
  Pkey own = private_key(sender_private, as_public);
  if (!peer || !own) return std::nullopt;
  auto shared = ecdh(own.get(), peer.get());
  if (!shared) return std::nullopt;
  // Wrapped at once so that every later return, early or not, wipes the shared secret. `input` and
  // `content_key` are wrapped for the same reason.
  Secret ecdh_secret(std::move(*shared));
  std::string key_info = with_zero("WebPush: info");
  // The browser's key comes first, then the sender's. The browser builds the same string, so
  // another order would give it a different key and decryption would fail.
  key_info.append(ua_public).append(as_public);
  // Two stages: the browser's auth secret salts the shared secret into 32 bytes, then the message
  // salt turns those into a 16-byte key and a 12-byte nonce. The different labels keep key and
  // nonce independent.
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
  // The salt and the sender's public key travel in clear, since the browser needs both to derive
  // the key. A 100-byte payload gives 86 + 101 + 16 = 203 bytes.
  std::string body(salt);
  body += be32(kRecordSize);
  body.push_back(static_cast<char>(as_public.size()));
  body += as_public;
  body += *sealed;
  return body;
}

// ES256 over `data` with the key pair of the raw scalar `private_raw`.
std::optional<Signature> sign_with(std::string_view private_raw, std::string_view data) {
  Signature out;
  Pkey key = private_key(private_raw, out.public_raw);
  if (!key) return std::nullopt;
  auto signature = sign_es256(key.get(), data);
  if (!signature) return std::nullopt;
  out.signature = std::move(*signature);
  return out;
}

// A fresh P-256 key pair's raw scalar.
std::optional<std::string> new_private_key() {
  Pkey ephemeral(EVP_EC_gen("P-256"));
  BIGNUM* scalar = nullptr;
  // `scalar` starts null, so the library allocates the number and the caller owns it; `owned`
  // takes it over and clears it.
  if (!ephemeral || EVP_PKEY_get_bn_param(ephemeral.get(), OSSL_PKEY_PARAM_PRIV_KEY, &scalar) != 1) {
    return std::nullopt;
  }
  Bignum owned(scalar);
  std::string raw(kPrivateKeyBytes, '\0');
  // Padding keeps a scalar with leading zero bytes at 32 bytes; a shorter string would be refused
  // by private_key.
  if (BN_bn2binpad(owned.get(), reinterpret_cast<unsigned char*>(raw.data()), kPrivateKeyBytes) !=
      static_cast<int>(kPrivateKeyBytes)) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return std::nullopt;
  }
  return raw;
}

// The initialisers follow the member order of Part. The table has static storage, so the pointer
// handed out stays valid while the module is loaded.
constexpr Part kPart{&encrypt_message, &sign_with, &new_private_key};

}  // namespace

}  // namespace velk::modules::push

// C linkage keeps the symbol name unmangled, so it matches kPartEntry, and default visibility
// exports it. The signature must stay in step with VelkWebpushEntry.
extern "C" __attribute__((visibility("default"))) const velk::modules::push::Part* velk_webpush_part() {
  return &velk::modules::push::kPart;
}
