#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/signature/vault.hpp"

namespace {

using namespace velk_core;
using signature::vault::KeyError;
using signature::vault::KeyId;
using signature::vault::SealedRecord;
using signature::vault::SignatureKey;
using signature::vault::SignatureKeyring;
using signature::vault::VaultError;

// The bytes 0x00..0x1f, written each way a setting may hold them.
constexpr const char* kHexLower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kHexUpper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
constexpr const char* kBase64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kBase64Bare = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// First 8 bytes of SHA-256 over the id label and those bytes. Records in the
// cache name their key by this value, so it must never change.
constexpr const char* kKeyId = "eff0a89ed4e1eb23";

SignatureKey key(const std::string& text) {
  auto parsed = SignatureKey::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return std::move(parsed).value();
}

// Three distinct keys: bytes all 0x11, all 0x22, all 0x33.
SignatureKey key_of(char digit) { return key(std::string(64, digit)); }

std::string id_of(const SignatureKey& k) { return KeyId::of(k).to_string(); }

std::vector<SignatureKey> keys(std::initializer_list<char> digits) {
  std::vector<SignatureKey> out;
  for (char d : digits) out.push_back(key_of(d));
  return out;
}

std::string text(const signature::vault::SecretBytes& bytes) { return std::string(signature::vault::as_text(bytes)); }

// ---------------------------------------------------------------------------
// Keys

TEST(SignatureKey, ParsesEveryAcceptedSpellingToTheSameKey) {
  for (const char* spelling : {kHexLower, kHexUpper, kBase64, kBase64Bare}) {
    auto parsed = SignatureKey::parse(spelling);
    ASSERT_TRUE(parsed.ok()) << spelling;
    EXPECT_EQ(id_of(*parsed), kKeyId) << spelling;
  }
  const std::string padded = std::string(" \t\u00a0") + kHexLower + "\n ";
  auto parsed = SignatureKey::parse(padded);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(id_of(*parsed), kKeyId);
}

TEST(SignatureKey, RefusesTextsThatAreNoKey) {
  struct Case {
    std::string text;
    KeyError expected;
  };
  const std::vector<Case> cases = {
      {"", {KeyError::Missing}},
      {" \t\n", {KeyError::Missing}},
      // The same 32 bytes in the URL-safe alphabet, padded and bare.
      {"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8=", {KeyError::Unreadable}},
      {"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8", {KeyError::Unreadable}},
      // Non-zero bits after the last byte.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=", {KeyError::Unreadable}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9", {KeyError::Unreadable}},
      // Padding that is not canonical, white space inside, a stray "=".
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8==", {KeyError::Unreadable}},
      {"AAECAwQFBgcICQoLDA0O DxAREhMUFRYXGBkaGxwdHh8=", {KeyError::Unreadable}},
      {"AAECAwQFBgcICQoLDA0O=DxAREhMUFRYXGBkaGxwdHh8", {KeyError::Unreadable}},
      // Bytes from 0x80 up are no base64 digits.
      {"clé", {KeyError::Unreadable}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh\xc3\xa9", {KeyError::Unreadable}},
      {"AAAAAAAAAAAAAAAAAAAAAA==", {KeyError::WrongLength, 16}},
      {"AAAAAAAAAAAAAAAAAAAAAA", {KeyError::WrongLength, 16}},
      // Hexadecimal only at exactly 64 digits; 62 digits read as base64.
      {std::string(61, '0') + "A", {KeyError::WrongLength, 46}},
      {std::string(65, '0') + "A", {KeyError::WrongLength, 49}},
      // 64 characters that are not all hexadecimal are base64 of 48 bytes.
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v", {KeyError::WrongLength, 48}},
  };
  for (const auto& c : cases) {
    auto parsed = SignatureKey::parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), c.expected) << c.text;
  }
}

TEST(SignatureKey, ErrorsReadInFrench) {
  EXPECT_EQ(KeyError{KeyError::Missing}.message(), "clé absente");
  EXPECT_EQ(KeyError{KeyError::Unreadable}.message(), "clé illisible : ni base64 ni hexadécimal");
  EXPECT_EQ((KeyError{KeyError::WrongLength, 16}.message()), "clé de 16 octets au lieu de 32");
}

// The key's storage holds no key bytes once the key is dropped or moved away.
TEST(SignatureKey, BytesAreWipedWhenDroppedAndWhenMovedFrom) {
  const unsigned char pattern[] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  auto holds_key = [&](const unsigned char* storage) {
    return std::search(storage, storage + sizeof(SignatureKey), std::begin(pattern), std::end(pattern)) !=
           storage + sizeof(SignatureKey);
  };
  alignas(SignatureKey) unsigned char first[sizeof(SignatureKey)];
  alignas(SignatureKey) unsigned char second[sizeof(SignatureKey)];

  auto* original = new (first) SignatureKey(key_of('1'));
  ASSERT_TRUE(holds_key(first));
  auto* moved = new (second) SignatureKey(std::move(*original));
  EXPECT_FALSE(holds_key(first));
  EXPECT_TRUE(holds_key(second));
  EXPECT_EQ(id_of(*moved), id_of(key_of('1')));

  moved->~SignatureKey();
  original->~SignatureKey();
  EXPECT_FALSE(holds_key(second));
}

// ---------------------------------------------------------------------------
// Key ids

TEST(KeyId, ReadsOnlySixteenHexDigits) {
  auto id = KeyId::from_hex("EFF0A89ED4E1EB23");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), kKeyId);
  EXPECT_EQ(*id, KeyId::of(key(kHexLower)));
  for (const char* bad : {"", "eff0a89ed4e1eb2", "eff0a89ed4e1eb230", "eff0a89ed4e1eb2g", " eff0a89ed4e1eb2"})
    EXPECT_FALSE(KeyId::from_hex(bad).has_value()) << bad;
}

// ---------------------------------------------------------------------------
// Keyring

TEST(SignatureKeyring, KeepsOneCopyOfEachPreviousKeyAndNeverTheCurrentOne) {
  SignatureKeyring ring(key_of('1'), keys({'1', '2', '3', '2', '1', '3'}));
  EXPECT_EQ(ring.current_id().to_string(), id_of(key_of('1')));
  EXPECT_EQ(ring.previous_count(), 2u);
  // Both kept keys still open what they sealed.
  for (const char digit : {'2', '3'}) {
    auto sealed = SignatureKeyring(key_of(digit), {}).seal("e2301234", "data");
    ASSERT_TRUE(sealed.ok()) << digit;
    auto opened = ring.open("e2301234", *sealed);
    ASSERT_TRUE(opened.ok()) << digit;
    EXPECT_FALSE(opened->current) << digit;
  }

  SignatureKeyring alone(key_of('1'), {});
  EXPECT_EQ(alone.previous_count(), 0u);
}

// ---------------------------------------------------------------------------
// Envelope JSON

TEST(SealedRecord, WritesCompactlyInFieldOrderLeavingOutAnAbsentKeyId) {
  SealedRecord record{1, std::string(kKeyId), "bm9uY2U=", "Y2lwaGVy"};
  EXPECT_EQ(json::to_string(record), R"({"v":1,"k":"eff0a89ed4e1eb23","n":"bm9uY2U=","c":"Y2lwaGVy"})");
  record.k.reset();
  EXPECT_EQ(json::to_string(record), R"({"v":1,"n":"bm9uY2U=","c":"Y2lwaGVy"})");
}

TEST(SealedRecord, ReadsOlderRecordsAndRefusesIncompleteOnes) {
  for (const char* accepted : {R"({"c":"Y2lwaGVy","n":"bm9uY2U=","v":1})",
                               R"({"v":1,"k":null,"n":"bm9uY2U=","c":"Y2lwaGVy","extra":[1]})"}) {
    auto read = json::from_string<SealedRecord>(accepted);
    ASSERT_TRUE(read.ok()) << accepted;
    EXPECT_EQ(*read, (SealedRecord{1, std::nullopt, "bm9uY2U=", "Y2lwaGVy"}));
  }
  auto with_id = json::from_string<SealedRecord>(R"({"v":2,"k":"ab","n":"","c":""})");
  ASSERT_TRUE(with_id.ok());
  EXPECT_EQ(with_id->v, 2u);
  EXPECT_EQ(with_id->k, "ab");

  for (const char* refused : {R"({"v":1,"n":"bm9uY2U="})", R"({"k":"ab","n":"","c":""})",
                              R"({"v":1,"n":"","c":"","n":""})", R"({"v":-1,"n":"","c":""})",
                              R"({"v":1,"k":7,"n":"","c":""})"})
    EXPECT_FALSE(json::from_string<SealedRecord>(refused).ok()) << refused;
}

// ---------------------------------------------------------------------------
// Sealing and opening

constexpr const char* kUser = "e2301234";
constexpr const char* kLibrary = R"({"gestures":["a","b"]})";

TEST(Vault, SealThenOpenGivesTheDataBackUnderTheCurrentKey) {
  SignatureKeyring ring(key_of('1'), keys({'2'}));
  for (const std::string& plaintext : {std::string(kLibrary), std::string(), std::string("\0\xff", 2)}) {
    auto sealed = ring.seal(kUser, plaintext);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->v, 1u);
    EXPECT_EQ(sealed->k, id_of(key_of('1')));
    EXPECT_EQ(sealed->n.size(), 32u);
    // Ciphertext and its 16-byte tag, standard base64 with padding.
    EXPECT_EQ(sealed->c.size(), (plaintext.size() + 16 + 2) / 3 * 4);

    auto stored = json::from_string<SealedRecord>(json::to_string(*sealed));
    ASSERT_TRUE(stored.ok());
    auto opened = ring.open(kUser, *stored);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(text(opened->plaintext), plaintext);
    EXPECT_TRUE(opened->current);
  }
}

TEST(Vault, TwoSealsOfTheSameDataDiffer) {
  SignatureKeyring ring(key_of('1'), {});
  auto a = ring.seal(kUser, kLibrary);
  auto b = ring.seal(kUser, kLibrary);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->n, b->n);
  EXPECT_NE(a->c, b->c);
}

TEST(Vault, RecordsOfARotatedKeyStillOpenAndAskToBeSealedAgain) {
  SignatureKeyring before(key_of('2'), {});
  SignatureKeyring after(key_of('1'), keys({'3', '2'}));
  auto sealed = before.seal(kUser, kLibrary);
  ASSERT_TRUE(sealed.ok());

  auto opened = after.open(kUser, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(text(opened->plaintext), kLibrary);
  EXPECT_FALSE(opened->current);

  // The id may be written in capitals.
  SealedRecord upper = *sealed;
  std::transform(upper.k->begin(), upper.k->end(), upper.k->begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  ASSERT_TRUE(after.open(kUser, upper).ok());

  // Without an id: the current key fails first, then the previous keys are
  // tried in order.
  SealedRecord unnamed = *sealed;
  unnamed.k.reset();
  opened = after.open(kUser, unnamed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(text(opened->plaintext), kLibrary);
  EXPECT_FALSE(opened->current);
}

TEST(Vault, AnUnnamedRecordOpenedByTheCurrentKeyIsNotReportedCurrent) {
  SignatureKeyring ring(key_of('1'), keys({'2'}));
  auto sealed = ring.seal(kUser, kLibrary);
  ASSERT_TRUE(sealed.ok());
  sealed->k.reset();
  auto opened = ring.open(kUser, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_FALSE(opened->current);
}

TEST(Vault, RefusesRecordsThatDoNotAuthenticate) {
  SignatureKeyring ring(key_of('1'), keys({'2'}));
  SignatureKeyring other(key_of('2'), {});
  auto sealed = ring.seal(kUser, kLibrary);
  auto foreign = other.seal(kUser, kLibrary);
  ASSERT_TRUE(sealed.ok() && foreign.ok());

  auto flipped = [](std::string b64, std::size_t at) {
    b64[at] = b64[at] == 'A' ? 'B' : 'A';
    return b64;
  };
  SealedRecord flipped_c = *sealed;
  flipped_c.c = flipped(flipped_c.c, 4);
  SealedRecord flipped_n = *sealed;
  flipped_n.n = flipped(flipped_n.n, 4);
  // A record sealed under a previous key but relabelled as the current one:
  // only the named key is tried.
  SealedRecord relabelled = *foreign;
  relabelled.k = ring.current_id().to_string();
  SealedRecord unnamed_stranger = *sealed;
  unnamed_stranger.k.reset();
  SealedRecord short_c = *sealed;
  short_c.c = "AAAA";

  struct Case {
    const char* what;
    std::string context;
    SealedRecord record;
  };
  const std::vector<Case> cases = {
      {"flipped ciphertext byte", kUser, flipped_c},
      {"flipped nonce byte", kUser, flipped_n},
      {"another user's id", "e2301235", *sealed},
      {"empty context", "", *sealed},
      {"relabelled record", kUser, relabelled},
      {"shorter than a tag", kUser, short_c},
  };
  for (const auto& c : cases) {
    auto opened = ring.open(c.context, c.record);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.error(), VaultError{VaultError::Refused}) << c.what;
  }
  // No key of this ring opens an unnamed record of a stranger.
  SignatureKeyring stranger(key_of('3'), {});
  auto opened = stranger.open(kUser, unnamed_stranger);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), VaultError{VaultError::Refused});
}

TEST(Vault, RefusesMalformedEnvelopesInCheckOrder) {
  SignatureKeyring ring(key_of('1'), {});
  auto sealed = ring.seal(kUser, kLibrary);
  ASSERT_TRUE(sealed.ok());
  const std::string absent = id_of(key_of('3'));

  auto with = [&](auto change) {
    SealedRecord r = *sealed;
    change(r);
    return r;
  };
  struct Case {
    const char* what;
    SealedRecord record;
    VaultError expected;
  };
  const std::vector<Case> cases = {
      // The version comes before everything else.
      {"version 2", with([](SealedRecord& r) { r.v = 2;
         r.n = "!";
         r.k = "x"; }), {VaultError::WrongVersion, 2}},
      {"version 0", with([](SealedRecord& r) { r.v = 0; }), {VaultError::WrongVersion, 0}},
      {"12-byte nonce", with([](SealedRecord& r) { r.n = "AAAAAAAAAAAAAAAA"; }), {VaultError::Malformed}},
      {"unpadded nonce", with([](SealedRecord& r) { r.n.pop_back(); }), {VaultError::Malformed}},
      {"non-ascii nonce", with([](SealedRecord& r) { r.n.replace(0, 2, "\xc3\xa9"); }), {VaultError::Malformed}},
      {"url-safe ciphertext", with([](SealedRecord& r) { r.c = "-_8="; }), {VaultError::Malformed}},
      {"unpadded ciphertext", with([](SealedRecord& r) { r.c = "AA"; }), {VaultError::Malformed}},
      {"15-digit key id", with([](SealedRecord& r) { r.k->pop_back(); }), {VaultError::Malformed}},
      {"non-hex key id", with([](SealedRecord& r) { (*r.k)[0] = 'z'; }), {VaultError::Malformed}},
      {"bad nonce before unknown id", with([&](SealedRecord& r) { r.n = "";
         r.k = absent; }), {VaultError::Malformed}},
      {"unknown key id", with([&](SealedRecord& r) { r.k = absent; }),
       {VaultError::UnknownKey, 0, KeyId::from_hex(absent)}},
  };
  for (const auto& c : cases) {
    auto opened = ring.open(kUser, c.record);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.error(), c.expected) << c.what << ": " << opened.error().message();
  }
}

TEST(Vault, ErrorsReadInFrenchAndShowOnlyTheKeyId) {
  EXPECT_EQ((VaultError{VaultError::WrongVersion, 2}.message()), "enveloppe de version 2, attendue 1");
  EXPECT_EQ(VaultError{VaultError::Malformed}.message(), "enveloppe mal formée");
  EXPECT_EQ(VaultError{VaultError::Refused}.message(), "déchiffrement refusé");
  EXPECT_EQ((VaultError{VaultError::UnknownKey, 0, KeyId::from_hex("EFF0A89ED4E1EB23")}.message()),
            "scellée par la clé eff0a89ed4e1eb23, absente du trousseau");
}

TEST(Vault, AssociatedDataIsTheFixedPrefixThenTheContext) {
  const std::string ad = signature::vault::associated(kUser);
  ASSERT_EQ(ad.size(), 24u + 8u);
  EXPECT_EQ(ad.substr(24), kUser);
  EXPECT_EQ(signature::vault::associated("").size(), 24u);
}

// ---------------------------------------------------------------------------
// Key-list settings

TEST(KeysFrom, KeepsGoodKeysInOrderAndReportsBadOnes) {
  const std::string value = std::string(" , ") + kHexLower + " ,AAAAAAAAAAAAAAAAAAAAAA==, \t ," + std::string(64, '2') +
                            ",-_8=,";
  auto list = signature::vault::keys_from("VELK_SIGNATURE_KEY_PREVIOUS", value);
  ASSERT_EQ(list.keys.size(), 2u);
  EXPECT_EQ(id_of(list.keys[0]), kKeyId);
  EXPECT_EQ(id_of(list.keys[1]), id_of(key_of('2')));
  EXPECT_EQ(list.rejected,
            (std::vector<std::string>{
                "VELK_SIGNATURE_KEY_PREVIOUS : clé inutilisable (clé de 16 octets au lieu de 32), ignorée",
                "VELK_SIGNATURE_KEY_PREVIOUS : clé inutilisable (clé illisible : ni base64 ni hexadécimal), ignorée",
            }));

  for (const char* blank : {"", ",", " , ,\t"}) {
    auto none = signature::vault::keys_from("VELK_SIGNATURE_KEY", blank);
    EXPECT_TRUE(none.keys.empty()) << blank;
    EXPECT_TRUE(none.rejected.empty()) << blank;
  }
}

}  // namespace
