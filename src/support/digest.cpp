/*
 * Hashes the bytes with libsodium in one call and spells the digest out in hexadecimal.
 */
#include "src/support/digest.hpp"

#include <sodium.h>

#include <array>

namespace velk::support::digest {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> md{};
  crypto_hash_sha256(md.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(md.size() * 2);
  for (unsigned char byte : md) {
    // High half first: the byte 0xaf gives "a", then "f".
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

}  // namespace velk::support::digest
