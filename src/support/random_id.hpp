// Random identifiers: session ids, tokens, nonces and secrets, from the
// operating system's random source.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace velk::support::random_id
