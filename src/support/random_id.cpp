#include "src/support/random_id.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include <boost/beast/core/detail/base64.hpp>
#include <sodium.h>

#include "core/ascii.hpp"

namespace velk::support::random_id {

namespace {

constexpr std::size_t kUuidBytes = 16;
// Its base64 with the padding, and without.
constexpr std::size_t kUuidBase64Padded = 24;
constexpr std::size_t kUuidBase64Chars = 22;

// The operating system's random bytes, drawn per thread for many
// identifiers at once rather than one system call per answer; each byte is
// handed out once and wiped as it goes. (The program starts children by
// exec, never by a bare fork that would share the rest.)
void draw(unsigned char* out, std::size_t size) {
  constexpr std::size_t kPoolBytes = kUuidBytes * 256;
  thread_local std::array<unsigned char, kPoolBytes> pool{};
  thread_local std::size_t used = pool.size();
  while (size > 0) {
    if (used == pool.size()) {
      static const bool ready = sodium_init() >= 0;
      if (!ready) {
        std::fputs("Failed to initialise the random source\n", stderr);
        std::abort();
      }
      randombytes_buf(pool.data(), pool.size());
      used = 0;
    }
    const std::size_t n = std::min(size, pool.size() - used);
    std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), n, out);
    sodium_memzero(pool.data() + used, n);
    used += n;
    out += n;
    size -= n;
  }
}

// The caller wipes it once written out.
std::array<unsigned char, kUuidBytes> uuid_bytes() {
  std::array<unsigned char, kUuidBytes> id{};
  draw(id.data(), id.size());
  id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
  id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return id;
}

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

}  // namespace

std::string new_uuid() {
  auto id = uuid_bytes();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0F];
  }
  sodium_memzero(id.data(), id.size());
  return out;
}

std::string random_uuid_base64() {
  auto id = uuid_bytes();
  // A table encoder: a nonce goes out on every answer, and the constant-time
  // one took as long as the rest of the security headers together. Its
  // timing tells nothing that the page, which receives the value, does not.
  std::array<char, kUuidBase64Padded> text{};
  const std::size_t n = boost::beast::detail::base64::encode(text.data(), id.data(), id.size());
  sodium_memzero(id.data(), id.size());
  std::string out(text.data(), std::min(n, kUuidBase64Chars));
  sodium_memzero(text.data(), text.size());
  return out;
}

std::string random_uuid_hex() {
  auto id = uuid_bytes();
  std::string out = hex(id.data(), id.size());
  sodium_memzero(id.data(), id.size());
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  auto* data = reinterpret_cast<unsigned char*>(raw.data());
  draw(data, raw.size());
  std::string out = hex(data, raw.size());
  sodium_memzero(data, raw.size());
  return out;
}

bool is_uuid_shape(std::string_view text) {
  constexpr std::size_t kUuidChars = 36;
  if (text.size() != kUuidChars) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return velk_core::ascii::is_hex_digit(c) || c == '-';
  });
}

bool is_new_uuid(std::string_view text) {
  if (!is_uuid_shape(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !velk_core::ascii::is_lower_hex_digit(c)) return false;
  }
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace velk::support::random_id
