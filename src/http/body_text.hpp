// The one reader of text from outside: intranet pages, feeds, shared-cache
// entries and the text parts of uploads all come out of here as UTF-8, in
// the charset their content type declares (read the way a browser reads
// it; see core/charset.hpp). Nothing looks into the text for a charset of
// its own (an HTML <meta>): the header decides.
#pragma once

#include <string>
#include <string_view>

#include "src/http/client.hpp"

namespace velk::http {

// `bytes` whose content type is `content_type` (the whole header value, ""
// when none). An unknown charset is read as UTF-8 and logged as a warning
// with its name, never with the text.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// The answer's body, by its Content-Type header.
std::string body_text(const Response& response);

}  // namespace velk::http
