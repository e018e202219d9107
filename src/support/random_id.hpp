// Random identifiers: session ids, tokens, nonces and secrets, from the
// operating system's random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velk::support::random_id {

// A version-4 UUID, hyphenated and in lower case (36 characters).
std::string new_uuid();
// The 16 bytes of a version-4 UUID in standard base64 without padding (22
// characters): cross-site tokens and script nonces.
std::string random_uuid_base64();
// The 16 bytes of a version-4 UUID as 32 lower-case hex digits.
std::string random_uuid_hex();
// `bytes` random bytes as twice as many lower-case hex digits.
std::string random_hex(std::size_t bytes);

// The loose shape of a one-time token a page or a phone sends back: exactly
// 36 bytes, each a hex digit (either case) or '-'. Where the hyphens stand
// is not looked at.
bool is_uuid_shape(std::string_view text);
// Exactly the form `new_uuid` makes: hyphens at 8, 13, 18 and 23, lower-case
// hex elsewhere, version 4 and the RFC 4122 variant.
bool is_new_uuid(std::string_view text);

}  // namespace velk::support::random_id
