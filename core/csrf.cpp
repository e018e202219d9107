/*
 * Holds two separate checks on a request: one weighs the session's token against the token from
 * the header, the other compares the origin with the host. Neither calls the other, so a caller
 * that wants both must ask for both. They keep no state between calls.
 */
#include "core/csrf.hpp"

#include <array>

#include <sodium.h>

#include "core/ascii.hpp"

namespace velk_core::csrf {

namespace {

constexpr std::array<std::string_view, 4> kExemptPaths = {
    "/api/sync/ingest", "/api/mobile/pair", "/api/internal/signal-outbox", "/auth/login-stream"};

}  // namespace

bool is_safe_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool is_exempt(std::string_view path) {
  for (auto exempt : kExemptPaths) {
    if (path == exempt) return true;
  }
  return false;
}

bool origin_is_foreign(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return false;
  if (ascii::iequals(*origin, "null")) return true;
  if (!host) return true;
  std::string_view rest = *origin;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) rest.remove_prefix(scheme_end + 3);
  return !ascii::iequals(rest, *host);
}

Decision decide(std::string_view method, std::string_view path, std::optional<std::string_view> session_token,
                std::optional<std::string_view> header_token) {
  if (is_safe_method(method)) return Decision::NotRequired;
  if (is_exempt(path)) return Decision::NotRequired;
  if (!session_token) return Decision::NotRequired;
  if (!header_token) return Decision::Refused;
  // Two empty tokens would compare equal over zero bytes, so an empty session token is refused
  // first. The sizes must agree before the comparison, which reads the same number of bytes from
  // both.
  if (session_token->empty()) return Decision::Refused;
  if (session_token->size() != header_token->size()) return Decision::Refused;
  return sodium_memcmp(session_token->data(), header_token->data(), session_token->size()) == 0 ? Decision::Proven
                                                                                                 : Decision::Refused;
}

}  // namespace velk_core::csrf
