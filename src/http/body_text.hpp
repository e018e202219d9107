// The one reader of text from outside: intranet pages, feeds, shared-cache
// entries and the text parts of uploads all come out of here as UTF-8.
// An answer is read as a browser reads it (see core/charset.hpp): a
// byte-order mark, the charset its header declares, else the one its
// <meta> declares, else UTF-8 or, failing that, windows-1252. An upload
// part is read in the charset its own header declares, UTF-8 otherwise.
#pragma once

#include <string>
#include <string_view>

#include "src/http/client.hpp"

namespace velk::http {

// `bytes` whose content type is `content_type` (the whole header value, ""
// when none). An unknown charset is read as UTF-8 and logged as a warning
// with its name, never with the text.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// The answer's body, by its Content-Type header and, when that names no
// charset, by what the body says of itself. A charset no converter knows is
// logged as a warning with its name, and the body read as undeclared.
std::string body_text(const Response& response);

}  // namespace velk::http
