#include "core/json_object.hpp"

#include <cstring>

#include <sodium.h>

namespace velk_core::json {
namespace {

// One key per process, drawn at first use: keys of outside documents cannot
// be chosen to collide in the table, which would make each lookup walk them
// all.
struct HashKey {
  unsigned char bytes[crypto_shorthash_KEYBYTES];
  HashKey() {
    if (sodium_init() < 0) __builtin_trap();  // no random source: nothing here can work
    randombytes_buf(bytes, sizeof bytes);
  }
};

}  // namespace

std::uint64_t key_hash(std::string_view key) {
  static const HashKey hash_key;
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(), hash_key.bytes);
  std::uint64_t h;
  static_assert(sizeof out == sizeof h);
  std::memcpy(&h, out, sizeof h);
  return h;
}

}  // namespace velk_core::json
