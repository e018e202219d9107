#include "src/auth/pairing.hpp"

#include <array>

#include <sodium.h>

#include "core/numbers.hpp"
#include "core/unicode.hpp"
#include "src/support/random_id.hpp"

namespace velk::auth::pairing {

namespace {

constexpr std::size_t kBindingSecretBytes = 32;

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

std::string digest_of(std::string_view secret) {
  std::array<unsigned char, crypto_generichash_BYTES> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  return hex(out.data(), out.size());
}

bool is_quote(char c) { return c == '"' || c == '\''; }

}  // namespace

bool is_token_shape(std::string_view token) {
  if (token.size() != 36) return false;
  for (char c : token) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Binding new_binding() {
  Binding b;
  b.secret = support::random_id::random_hex(kBindingSecretBytes);
  b.digest = digest_of(b.secret);
  return b;
}

bool binding_matches(std::string_view digest, std::string_view secret) {
  if (digest.empty() || secret.empty()) return false;
  const std::string actual = digest_of(secret);
  if (actual.size() != digest.size()) return false;
  return sodium_memcmp(actual.data(), digest.data(), actual.size()) == 0;
}

std::string binding_cookie_name(std::string_view token) { return std::string("velk_pair_").append(token); }

std::string context_value(std::string_view script, std::string_view name) {
  const std::string needle = std::string(name) + "=";
  const auto at = script.find(needle);
  if (at == std::string_view::npos) return {};
  std::string_view rest = script.substr(at + needle.size());
  if (auto end = rest.find(';'); end != std::string_view::npos) rest = rest.substr(0, end);
  rest = velk_core::unicode::trim(rest);
  while (!rest.empty() && is_quote(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && is_quote(rest.back())) rest.remove_suffix(1);
  return std::string(rest);
}

std::optional<std::string> canonical_user_id(std::string_view text) {
  if (text.empty() || text.front() == '-') return std::nullopt;
  const auto id = velk_core::numbers::parse_u64(text);
  if (!id || *id == 0) return std::nullopt;
  return std::to_string(*id);
}

bool is_signed_in_user_id(std::string_view text) { return canonical_user_id(text).has_value(); }

}  // namespace velk::auth::pairing
