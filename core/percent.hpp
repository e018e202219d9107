// Percent-encoding (RFC 3986) and the urlencoded form of the web
// (application/x-www-form-urlencoded), for addresses, queries and bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk_core::percent {

// Every "%XX" with two hex digits read as its byte; a "%" without them
// stays as it is. With `plus_is_space`, "+" reads as a space (forms).
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// Every byte but the unreserved ones (letters, digits, "-._~") and those
// in `keep` written "%XX", in upper-case digits. Without `keep`, the text
// is safe in any part of an address, a path segment included.
std::string percent_encode(std::string_view text, std::string_view keep = {});

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs as "name=value" joined by "&": letters, digits and "*-._" as they
// are, a space as "+", every other byte "%XX".
std::string form_encode(const FormPairs& pairs);
// The pairs of an encoded body or query, in order and decoded; an item
// without "=" has an empty value, empty items are skipped.
FormPairs form_decode(std::string_view encoded);

}  // namespace velk_core::percent
