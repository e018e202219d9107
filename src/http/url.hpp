// Addresses joined as a browser joins them: links of pages, form actions and
// the Location of redirects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace velk::http {

// `reference` resolved against the absolute address `base`. Both are first
// read as a browser reads an address it finds: surrounding blanks and
// controls dropped, tabs and line breaks inside removed, "\" read as "/"
// before the fragment, and the bytes an address cannot hold (a space, a byte
// past 126, a "%" without two hex digits, a second "#") percent-encoded. They
// are then joined by RFC 3986, the scheme and host put in lower case, and an
// empty http(s) path written "/". None when `base` is not absolute or either
// does not parse.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// An address as a browser first reads it: surrounding blanks and C0
// controls dropped, tabs and line breaks inside removed.
std::string as_browsers_read(std::string_view address);

// An absolute address as a browser reads it, down to its origin.
struct AbsoluteUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // lower case; an IPv6 host keeps its brackets
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::string origin;               // "null" for schemes without one
};

// The address of `input` read as above; the error is the reason it is not
// an absolute address. Hosts outside ASCII are refused rather than guessed
// at (they would need IDNA mapping).
velk_core::Result<AbsoluteUrl, std::string> parse_absolute_url(std::string_view input);

}  // namespace velk::http
