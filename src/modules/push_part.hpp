// What the web push module (velk_webpush.so, next to the executable) gives:
// the message's cryptography (RFC 8291 encryption, the VAPID signature, a
// message's own key), so that the crypto library is loaded at the first
// message and not with the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/support/secret.hpp"

namespace velk::modules::push {

// Key material in a string, overwritten when it goes.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { support::secret::wipe(bytes); }
};

inline constexpr std::size_t kPublicKeyBytes = 65;
inline constexpr std::size_t kPrivateKeyBytes = 32;
inline constexpr std::size_t kAuthSecretBytes = 16;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint32_t kRecordSize = 4096;
// Every push service must take a body of 4096 bytes; a larger one may be
// refused, so it is never sent.
inline constexpr std::size_t kMaxBodyBytes = 4096;
// Salt, record size, key length and the sender's key ahead of the record.
inline constexpr std::size_t kHeaderBytes = kSaltBytes + 4 + 1 + kPublicKeyBytes;
// The payload, its delimiter and the tag make the record.
inline constexpr std::size_t kMaxPayloadBytes = kMaxBodyBytes - kHeaderBytes - 1 - kTagBytes;

// An ES256 signature as the raw r || s that JWS asks for, with the signing
// key's raw public point.
struct Signature {
  std::string signature;
  std::string public_raw;
};

struct Part {
  // The aes128gcm body of `payload` (see push.hpp's `encrypt`).
  std::optional<std::string> (*encrypt)(std::string_view payload, std::string_view ua_public,
                                        std::string_view auth_secret, std::string_view sender_private,
                                        std::string_view salt);
  // `data` signed with the key pair of the raw 32-byte scalar.
  std::optional<Signature> (*sign)(std::string_view private_raw, std::string_view data);
  // A fresh key pair's raw scalar.
  std::optional<std::string> (*new_private_key)();
};

inline constexpr const char* kPartFile = "velk_webpush.so";
inline constexpr const char* kPartEntry = "velk_webpush_part";

}  // namespace velk::modules::push

extern "C" {
using VelkWebpushEntry = const velk::modules::push::Part* (*)();
}
