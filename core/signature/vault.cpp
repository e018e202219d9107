/*
 * Reads secret keys from settings text, names them by a short hash, and uses them to encrypt and
 * decrypt records bound to a caller's context. Sealing uses the ring's current key and writes its
 * id into the record; opening decodes the envelope, picks the key by that id and hands over to
 * `unlock`, or tries the keys in turn when no id is given. Key bytes move between objects by copy
 * and wipe, and decoded or decrypted bytes live in buffers that wipe themselves. Failures come
 * back as error values whose messages carry at most a length, a version or a key id.
 */
#include "core/signature/vault.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::signature::vault {

namespace {

// Both labels are part of the stored format: changing either one makes every
// record sealed before the change unreadable.
constexpr std::string_view kKeyIdLabel = "velk signature vault key id 1";
constexpr std::string_view kAssociatedPrefix = "velk signature library 1";
// Stops the build if an edit changes the length of a label; an edit that keeps the length still
// gets through.
static_assert(kKeyIdLabel.size() == 29);
static_assert(kAssociatedPrefix.size() == 24);

// The buffers are sized by the header's constants while libsodium reads and writes by its own, so
// a mismatch would run past their ends.
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes);

constexpr std::size_t kKeyHexDigits = 2 * kKeyBytes;
constexpr std::size_t kKeyIdHexDigits = 2 * kKeyIdBytes;

// libsodium picks its implementations and opens the random source here; it
// is safe to call from several threads, once is enough.
bool sodium_ready() {
  // The static is initialised once even under concurrent calls, and its outcome is kept.
  // `sodium_init` returns 1 when the library was already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// True for an empty text, so callers check the length as well.
bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), ascii::is_hex_digit);
}

bool base64_alphabet(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return ascii::is_alnum(ch) || ch == '+' || ch == '/' || ch == '=';
  });
}

// Standard-alphabet base64 of the whole text in the given libsodium variant:
// no white space, no trailing bits, nothing after the encoding.
bool decode_base64(std::string_view text, int variant, SecretBytes& out) {
  // libsodium 1.0.18 reads every byte from 0x80 up as a base64 digit, so
  // "clé" would decode; only the alphabet itself may reach it.
  if (!base64_alphabet(text)) return false;
  // Room enough for padded and unpadded text alike: 43 characters give 43 / 4 * 3 + 3 = 33 bytes
  // for a 32-byte key, and 44 give 36. The surplus is cut once the real length is known.
  out.assign(text.size() / 4 * 3 + 3, 0);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr, variant) != 0)
    return false;
  out.resize(length);
  return true;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  // The length macro counts the final NUL: a 24-byte nonce takes 32 characters, so 33 are
  // reserved.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL libsodium writes
  return out;
}

}  // namespace

void wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

// The one friend of `SignatureKey`. It is defined here and only declared in the header, so code
// that includes the header cannot reach the key bytes through it.
struct KeyAccess {
  static SignatureKey blank() { return SignatureKey{}; }
  static std::uint8_t* bytes(SignatureKey& key) { return key.bytes_.data(); }
  static const std::uint8_t* bytes(const SignatureKey& key) { return key.bytes_.data(); }
};

// --- keys --------------------------------------------------------------------

std::string KeyError::message() const {
  switch (kind) {
    case Missing:
      return "clé absente";
    case Unreadable:
      return "clé illisible : ni base64 ni hexadécimal";
    case WrongLength:
      return "clé de " + std::to_string(length) + " octets au lieu de " + std::to_string(kKeyBytes);
  }
  return {};
}

// Moving an array copies it, so the source has to be wiped by hand. A moved-from key is then all
// zeros and must not be used as a key.
SignatureKey::SignatureKey(SignatureKey&& other) noexcept : bytes_(other.bytes_) {
  wipe(other.bytes_.data(), other.bytes_.size());
}

SignatureKey& SignatureKey::operator=(SignatureKey&& other) noexcept {
  // Without this test, assigning a key to itself would wipe its only copy.
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

SignatureKey::~SignatureKey() { wipe(bytes_.data(), bytes_.size()); }

// Hexadecimal is tried before base64 because 64 hexadecimal digits are also valid base64: they
// would decode to 48 bytes and be rejected for their length.
Result<SignatureKey, KeyError> SignatureKey::parse(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return err(KeyError{KeyError::Missing});

  SignatureKey key;
  // A 64-character text that is not all hexadecimal may still be base64.
  if (trimmed.size() == kKeyHexDigits && all_hex(trimmed)) {
    // Length and digits were checked just above, so the conversion cannot fail and its result is
    // not looked at.
    sodium_hex2bin(key.bytes_.data(), key.bytes_.size(), trimmed.data(), trimmed.size(), nullptr, nullptr, nullptr);
    return key;
  }

  SecretBytes decoded;
  // A 32-byte key is 44 characters with padding and 43 without, and each variant accepts only its
  // own form. The second attempt refills `decoded` from scratch.
  if (!decode_base64(trimmed, sodium_base64_VARIANT_ORIGINAL, decoded) &&
      !decode_base64(trimmed, sodium_base64_VARIANT_ORIGINAL_NO_PADDING, decoded))
    return err(KeyError{KeyError::Unreadable});
  if (decoded.size() != kKeyBytes) return err(KeyError{KeyError::WrongLength, decoded.size()});
  std::memcpy(key.bytes_.data(), decoded.data(), kKeyBytes);
  return key;
}

// --- key ids -----------------------------------------------------------------

KeyId KeyId::of(const SignatureKey& key) {
  sodium_ready();
  crypto_hash_sha256_state state;
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_init(&state);
  // With the label hashed ahead of the key, the id is not the head of a plain SHA-256 of the key,
  // should that hash be used elsewhere.
  crypto_hash_sha256_update(&state, bytes_of(kKeyIdLabel), kKeyIdLabel.size());
  crypto_hash_sha256_update(&state, KeyAccess::bytes(key), kKeyBytes);
  crypto_hash_sha256_final(&state, digest.data());
  KeyId id;
  std::copy_n(digest.begin(), kKeyIdBytes, id.bytes_.begin());
  // The hash state buffered the key bytes.
  wipe(&state, sizeof state);
  // Only the first 8 of the 32 digest bytes become the public id; the others are not left on the
  // stack.
  wipe(digest.data(), digest.size());
  return id;
}

std::optional<KeyId> KeyId::from_hex(std::string_view text) {
  // These checks leave `sodium_hex2bin` nothing to reject. Upper-case digits are accepted, but
  // `to_string` gives them back in lower case.
  if (text.size() != kKeyIdHexDigits || !all_hex(text)) return std::nullopt;
  KeyId id;
  sodium_hex2bin(id.bytes_.data(), id.bytes_.size(), text.data(), text.size(), nullptr, nullptr, nullptr);
  return id;
}

std::string KeyId::to_string() const {
  std::string out(kKeyIdHexDigits + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes_.data(), bytes_.size());
  out.pop_back();
  return out;
}

// --- envelope ----------------------------------------------------------------

std::string VaultError::message() const {
  switch (kind) {
    case WrongVersion:
      return "enveloppe de version " + std::to_string(version) + ", attendue " + std::to_string(kEnvelopeVersion);
    case Malformed:
      return "enveloppe mal formée";
    case Refused:
      return "déchiffrement refusé";
    case UnknownKey:
      return "scellée par la clé " + (key ? key->to_string() : std::string()) + ", absente du trousseau";
  }
  return {};
}

// The prefix has a fixed length, so two different contexts can never give the same associated
// data, even without a separator.
std::string associated(std::string_view context) {
  std::string out;
  out.reserve(kAssociatedPrefix.size() + context.size());
  out += kAssociatedPrefix;
  out += context;
  return out;
}

Result<SecretBytes, VaultError> unlock(const SignatureKey& key, std::string_view context,
                                       std::span<const std::uint8_t, kNonceBytes> nonce,
                                       std::span<const std::uint8_t> ciphertext) {
  // The length test also protects the subtraction below, which would wrap around for fewer than 16
  // bytes. Exactly 16 bytes is valid and stands for an empty plaintext.
  if (!sodium_ready() || ciphertext.size() < kTagBytes) return err(VaultError{VaultError::Refused});
  const std::string ad = associated(context);
  SecretBytes plaintext(ciphertext.size() - kTagBytes);
  unsigned long long length = 0;
  // A wrong key, another context, another nonce and altered bytes all fail alike here, so the
  // caller cannot tell them apart.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, ciphertext.data(),
                                                 ciphertext.size(), bytes_of(ad), ad.size(), nonce.data(),
                                                 KeyAccess::bytes(key)) != 0)
    return err(VaultError{VaultError::Refused});
  plaintext.resize(static_cast<std::size_t>(length));
  return plaintext;
}

// --- keyring -----------------------------------------------------------------

struct SignatureKeyring::Ring {
  Ring(SignatureKey key) : current(std::move(key)), current_id(KeyId::of(current)) {}

  // Must stay declared before `current_id`: members are initialised in declaration order, and the
  // id is computed from this member, not from the constructor's parameter, which the move has
  // wiped.
  SignatureKey current;
  KeyId current_id;
  // In the order given, which is the order `open` tries them in.
  std::vector<std::pair<KeyId, SignatureKey>> previous;

  const SignatureKey* find(const KeyId& id) const {
    if (id == current_id) return &current;
    for (const auto& [kept, key] : previous)
      if (kept == id) return &key;
    return nullptr;
  }
};

SignatureKeyring::SignatureKeyring(SignatureKey current, std::vector<SignatureKey> previous) {
  auto ring = std::make_shared<Ring>(std::move(current));
  for (auto& key : previous) {
    // Computed before the move below, which zeroes the source. With current key B and previous
    // keys A, B, A, only the first A is kept: B matches the current id and the second A one
    // already in the ring.
    KeyId id = KeyId::of(key);
    // A repeat is left in `previous`, which wipes it when the list goes.
    if (ring->find(id) == nullptr) ring->previous.emplace_back(id, std::move(key));
  }
  ring_ = std::move(ring);
}

// The reference points into the shared ring, so it stays valid as long as this keyring or a copy
// of it holds that ring.
const KeyId& SignatureKeyring::current_id() const { return ring_->current_id; }

std::size_t SignatureKeyring::previous_count() const { return ring_->previous.size(); }

Result<SealedRecord, VaultError> SignatureKeyring::seal(std::string_view context, std::string_view plaintext) const {
  if (!sodium_ready() || plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return err(VaultError{VaultError::Refused});
  std::array<std::uint8_t, kNonceBytes> nonce{};
  // A nonce must not repeat under one key. At 24 bytes a random one is long enough for that
  // without keeping a counter, and sealing the same text twice gives different records.
  randombytes_buf(nonce.data(), nonce.size());
  const std::string ad = associated(context);
  // The tag follows the encrypted bytes, so 100 bytes of plaintext need 116.
  std::vector<std::uint8_t> ciphertext(plaintext.size() + kTagBytes);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &length, bytes_of(plaintext), plaintext.size(),
                                                 bytes_of(ad), ad.size(), nullptr, nonce.data(),
                                                 KeyAccess::bytes(ring_->current)) != 0)
    return err(VaultError{VaultError::Refused});
  ciphertext.resize(static_cast<std::size_t>(length));
  return SealedRecord{kEnvelopeVersion, ring_->current_id.to_string(), encode_base64(nonce), encode_base64(ciphertext)};
}

Result<Opened, VaultError> SignatureKeyring::open(std::string_view context, const SealedRecord& record) const {
  if (record.v != kEnvelopeVersion) return err(VaultError{VaultError::WrongVersion, record.v});

  SecretBytes nonce;
  SecretBytes ciphertext;
  // The nonce length has to be settled before the fixed-size span below is built over it. The
  // ciphertext length is left to `unlock`, so a short one is reported as `Refused`, not
  // `Malformed`.
  if (!decode_base64(record.n, sodium_base64_VARIANT_ORIGINAL, nonce) || nonce.size() != kNonceBytes ||
      !decode_base64(record.c, sodium_base64_VARIANT_ORIGINAL, ciphertext))
    return err(VaultError{VaultError::Malformed});
  const std::span<const std::uint8_t, kNonceBytes> nonce_span(nonce.data(), kNonceBytes);

  if (record.k) {
    const auto id = KeyId::from_hex(*record.k);
    if (!id) return err(VaultError{VaultError::Malformed});
    const SignatureKey* key = ring_->find(*id);
    // A record that names its key is tried with that key alone; there is no fallback to the
    // others, whether the key is absent or fails to open it.
    if (key == nullptr) return err(VaultError{VaultError::UnknownKey, 0, *id});
    auto plaintext = unlock(*key, context, nonce_span, ciphertext);
    if (!plaintext) return err(std::move(plaintext).error());
    return Opened{std::move(plaintext).value(), *id == ring_->current_id};
  }

  // An older record that names no key: the first key that authenticates it
  // wins, and it is reported as not current so that it gets sealed again.
  auto plaintext = unlock(ring_->current, context, nonce_span, ciphertext);
  // Stops at the first success; each failed result is replaced by the next attempt, so a ring with
  // two previous keys makes at most three.
  for (auto entry = ring_->previous.begin(); !plaintext && entry != ring_->previous.end(); ++entry)
    plaintext = unlock(entry->second, context, nonce_span, ciphertext);
  if (!plaintext) return err(VaultError{VaultError::Refused});
  return Opened{std::move(plaintext).value(), false};
}

// --- settings ----------------------------------------------------------------

KeyList keys_from(std::string_view setting_name, std::string_view value) {
  KeyList list;
  std::size_t start = 0;
  // The bound is inclusive so that an empty item after a last comma is still visited. In "a,,b"
  // the items start at 0, 2 and 3; the last finds no comma, takes 4 as its end and sets `start` to
  // 5, which ends the loop.
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view item = value.substr(start, comma - start);
    start = comma + 1;
    if (unicode::trim(item).empty()) continue;
    auto key = SignatureKey::parse(item);
    if (key) {
      list.keys.push_back(std::move(key).value());
    } else {
      // Names the setting and the reason but not the item itself, since a mistyped key is still
      // close to the secret and this line goes to the log.
      list.rejected.push_back(std::string(setting_name) + " : clé inutilisable (" + key.error().message() +
                              "), ignorée");
    }
  }
  return list;
}

}  // namespace velk_core::signature::vault
