// Text from outside turned into UTF-8, read the way a browser reads it
// (the WHATWG Encoding rules where they matter here): a byte-order mark
// decides over any declared charset; ISO-8859-1 and US-ASCII are read as
// windows-1252, which is what pages that declare them are really written
// in. Bytes that do not decode become U+FFFD, so the result is always
// well-formed UTF-8.
#pragma once

#include <cstddef>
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
// and punctuation ignored; "" for none, which reads as UTF-8).
Decoded to_utf8(std::string_view bytes, std::string_view charset);

// How many leading bytes of a document the <meta> prescan looks at.
inline constexpr std::size_t kPrescanBytes = 1024;

// The charset an HTML document declares of itself in a <meta charset> or a
// <meta http-equiv="Content-Type" content="...; charset=..."> within its
// first 1024 bytes, as the HTML standard's prescan finds it (comments and
// other tags' attributes skipped, the first usable declaration wins; a
// UTF-16 one means UTF-8, as it does for a browser), lower-cased; "" when
// none names a charset a converter answers to.
std::string prescan_meta_charset(std::string_view bytes);

// A document received with the content type `content_type` (the whole header
// value, "" when none), read as a browser reads it: a byte-order mark, else
// the content type's charset, else (for HTML or an untyped document) the
// charset its <meta> prescan finds, else UTF-8 when the bytes are valid
// UTF-8, else windows-1252. JSON without a charset is always UTF-8.
// `charset_known` is false when the content type names a charset no
// converter answers to (the document is then read as undeclared).
Decoded to_utf8_as_browser(std::string_view bytes, std::string_view content_type);

}  // namespace velk_core::charset
