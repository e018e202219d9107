// Addresses joined as a browser joins them: links of pages, form actions and
// the Location of redirects.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace velk::http
