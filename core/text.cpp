/*
 * Turns text into comparison keys by decomposing it, dropping marks and lower-casing what remains.
 */
#include "core/text.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace velk_core::text {

std::string fold_untrimmed(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; })) return ascii::to_lower(text);
  std::string out;
  out.reserve(text.size());
  // Decomposing splits "É" into "E" and a combining mark, so the mark can be skipped and "e"
  // remains.
  const std::string decomposed = unicode::nfd(text);
  for (std::size_t i = 0; i < decomposed.size();) {
    char32_t c = unicode::next(decomposed, i);
    if (unicode::is_mark(c)) continue;
    unicode::append_lower(out, c);
  }
  return out;
}

std::string fold(std::string_view text) { return fold_untrimmed(unicode::trim(text)); }

}  // namespace velk_core::text
