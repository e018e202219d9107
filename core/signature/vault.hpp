// The sealed signature library: server-side keys, their public ids, the
// keyring (one sealing key, any number of opening-only older keys), and the
// envelope a user's library is stored in.
//
// The envelope is XChaCha20-Poly1305 under a keyring key, with the caller's
// context (the owner's user id) bound in as associated data, so a record
// copied under another user's cache key does not open. The envelope names its
// sealing key by id, which lets the operator rotate keys without losing
// records sealed under the old one.
//
// Key bytes never leave this module: `SignatureKey` has no accessor and no
// printing operator, and every buffer that held key or plaintext bytes is
// overwritten with zeros before its memory is released. Messages show only
// the 16-digit key id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace velk_core::signature::vault {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::uint32_t kEnvelopeVersion = 1;

// Overwrites `size` bytes at `data` with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);

// An allocator whose memory is zeroed before it is given back, so neither
// the final buffer nor any buffer left behind by a reallocation keeps secret
// bytes.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) {
    return true;
  }
};

// Bytes that are wiped when released: opened plaintexts, decoded key text.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

inline std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct KeyError {
  enum Kind { Missing, Unreadable, WrongLength };
  Kind kind = Missing;
  std::size_t length = 0;  // the decoded length, for WrongLength

  std::string message() const;
  friend bool operator==(const KeyError&, const KeyError&) = default;
};

struct KeyAccess;  // the module's own door to the key bytes

// A 32-byte secret key. Move-only; the bytes are zeroed when the key is
// dropped and in every key it is moved from.
class SignatureKey {
 public:
  // Hexadecimal (exactly 64 digits, either case) or standard base64, with
  // canonical padding or none; surrounding white space is ignored.
  static Result<SignatureKey, KeyError> parse(std::string_view text);

  SignatureKey(SignatureKey&& other) noexcept;
  SignatureKey& operator=(SignatureKey&& other) noexcept;
  SignatureKey(const SignatureKey&) = delete;
  SignatureKey& operator=(const SignatureKey&) = delete;
  ~SignatureKey();

 private:
  SignatureKey() = default;
  friend struct KeyAccess;

  std::array<std::uint8_t, kKeyBytes> bytes_{};
};

// Names a key without revealing it: the head of a domain-separated SHA-256
// of the key bytes.
class KeyId {
 public:
  static KeyId of(const SignatureKey& key);
  // Exactly 16 hexadecimal digits, either case; none otherwise.
  static std::optional<KeyId> from_hex(std::string_view text);

  // 16 lower-case hexadecimal digits.
  std::string to_string() const;

  friend bool operator==(const KeyId&, const KeyId&) = default;

 private:
  std::array<std::uint8_t, kKeyIdBytes> bytes_{};
};

struct VaultError {
  enum Kind { WrongVersion, Malformed, Refused, UnknownKey };
  Kind kind = Malformed;
  std::uint32_t version = 0;   // the record's version, for WrongVersion
  std::optional<KeyId> key = std::nullopt;  // the named key, for UnknownKey

  std::string message() const;
  friend bool operator==(const VaultError&, const VaultError&) = default;
};

// The stored envelope.
struct SealedRecord {
  std::uint32_t v = kEnvelopeVersion;
  std::optional<std::string> k;  // sealing key id; older records have none
  std::string n;                 // base64 of the 24-byte nonce
  std::string c;                 // base64 of ciphertext and tag

  static constexpr std::string_view json_name = "SealedRecord";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("v", &SealedRecord::v),
                      field("k", &SealedRecord::k).skip_if(&json::is_none<std::optional<std::string>>),
                      field("n", &SealedRecord::n), field("c", &SealedRecord::c)};
  }
  friend bool operator==(const SealedRecord&, const SealedRecord&) = default;
};

struct Opened {
  SecretBytes plaintext;
  // The record named the current key and that key opened it; false means it
  // should be sealed again under the current key when next written.
  bool current = false;
};

// Immutable once built. Copies share the same keys, so the keyring can be
// handed to every request cheaply.
class SignatureKeyring {
 public:
  // Previous keys keep their order; one whose id is the current key's, or
  // that of a previous key already kept, is dropped.
  SignatureKeyring(SignatureKey current, std::vector<SignatureKey> previous);

  const KeyId& current_id() const;
  std::size_t previous_count() const;

  // Seals under the current key, with a fresh random nonce.
  Result<SealedRecord, VaultError> seal(std::string_view context, std::string_view plaintext) const;
  // Opens with the key the record names, or, for a record naming none, with
  // the first key of the ring that authenticates it.
  Result<Opened, VaultError> open(std::string_view context, const SealedRecord& record) const;

 private:
  struct Ring;
  std::shared_ptr<const Ring> ring_;
};

// The associated data of a record: a fixed prefix, then the context.
std::string associated(std::string_view context);

// Decrypts with one key; `Refused` when the ciphertext does not authenticate.
Result<SecretBytes, VaultError> unlock(const SignatureKey& key, std::string_view context,
                                       std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> ciphertext);

// The keys of a comma-separated setting, in order. Blank items are skipped
// silently; an item that does not parse is skipped and reported in
// `rejected` as the line to log at error level.
struct KeyList {
  std::vector<SignatureKey> keys;
  std::vector<std::string> rejected;
};
KeyList keys_from(std::string_view setting_name, std::string_view value);

}  // namespace velk_core::signature::vault
