// The desktop program's proof that an API call comes from its own window:
// the per-launch token, sent by the window's start-up script in the header
// "x-velk-local" and in the cookie `velk_local`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "src/web/message.hpp"

namespace velk::middleware::local {

// Whether a path needs the token: "/api" and everything under "/api/".
bool needs_local_token(std::string_view path);

// The `velk_local` cookie: the first matching item across every Cookie
// header, in order, passing over headers that are not readable.
std::optional<std::string> cookie_token(const web::Headers& headers);

// Answers a bare 403 to an API call whose header and cookie both differ from
// `expected`; an empty `expected` refuses every API call. Nothing below runs
// for a refused call, so its answer carries no other header.
web::Middleware local_guard(std::string expected);

}  // namespace velk::middleware::local
