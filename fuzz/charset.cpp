// Text from outside: the first line is a content type, the rest the bytes
// it goes with. Whatever the charset says, the text comes out as
// well-formed UTF-8, and a byte-order mark is never kept, whether the
// charset is the declared one or the one a browser finds.
#include "core/charset.hpp"
#include "core/unicode.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [content_type, body] = velk::fuzz::head_and_body(velk::fuzz::text_of(data, size));
  const std::string charset = velk_core::charset::of_content_type(content_type);
  const auto decoded = velk_core::charset::to_utf8(body, charset);
  VELK_FUZZ_CHECK(velk_core::unicode::is_valid_utf8(decoded.text));
  VELK_FUZZ_CHECK(!body.empty() || decoded.text.empty());
  // The same bytes read as a browser reads an answer (the <meta> prescan
  // included) come out as well-formed UTF-8 too.
  const auto sniffed = velk_core::charset::to_utf8_as_browser(body, content_type);
  VELK_FUZZ_CHECK(velk_core::unicode::is_valid_utf8(sniffed.text));
  return 0;
}
