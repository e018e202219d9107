// Text from outside turned into UTF-8, read the way a browser reads it
// (the WHATWG Encoding rules where they matter here): a byte-order mark
// decides over any declared charset; ISO-8859-1 and US-ASCII are read as
// windows-1252, which is what pages that declare them are really written
// in; no charset means UTF-8. Bytes that do not decode become U+FFFD, so the
// result is always well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace velk_core::charset {

// The charset parameter of a content type ("text/html; charset=Windows-1252"),
// lower-cased; "" when it names none or does not read.
std::string of_content_type(std::string_view content_type);

struct Decoded {
  std::string text;
  // False when the charset's name is one no converter answers to: the text
  // was then read as UTF-8.
  bool charset_known = true;
};

// `bytes` in the charset named `charset` (any name or alias ICU knows, case
// and punctuation ignored; "" for none).
Decoded to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace velk_core::charset
