// The cross-site request decision: whether a request must prove, with the
// session's token, that it was sent by one of our own pages. Pure code; the
// server's guard reads the request and acts on the answer.
#pragma once

#include <optional>
#include <string_view>

namespace velk_core::csrf {

enum class Decision {
  NotRequired,  // safe method, exempt path, or no session token to compare with
  Proven,       // the header token equals the session token
  Refused,      // a token was required and is missing or wrong
};

// GET, HEAD, OPTIONS and TRACE, written exactly so.
bool is_safe_method(std::string_view method);

// The endpoints that check their callers themselves (sync ingest, phone
// pairing, the signal outbox, the login stream). Exact, case-sensitive paths.
bool is_exempt(std::string_view path);

// Whether an `origin` header names another site than the `host` header.
// Schemes and default ports are not considered: "https://x" against "x:443"
// is foreign.
bool origin_is_foreign(std::optional<std::string_view> origin, std::optional<std::string_view> host);

// Tokens are compared in constant time, so the time of a refusal tells nothing
// about how much of a guess was right.
Decision decide(std::string_view method, std::string_view path, std::optional<std::string_view> session_token,
                std::optional<std::string_view> header_token);

}  // namespace velk_core::csrf
