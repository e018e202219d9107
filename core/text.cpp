#include "core/text.hpp"

#include "core/unicode.hpp"

namespace velk_core::text {

std::string fold_untrimmed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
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
