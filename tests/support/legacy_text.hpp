// UTF-8 test text written in the single-byte charsets intranet pages
// declare, by hand rather than through the decoder under test. Only the
// characters the tests use are known beyond the shared Latin-1 range; any
// other character fails the test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/unicode.hpp"

namespace velk::testing {

struct LegacyCharset {
  std::map<char32_t, unsigned char> beyond_latin1;
  std::set<unsigned char> not_latin1;  // bytes 0xA0-0xFF that hold another character
};

inline const LegacyCharset kWindows1252{{{U'€', 0x80}, {U'‘', 0x91}, {U'’', 0x92}, {U'Œ', 0x8C}, {U'œ', 0x9C}}, {}};
inline const LegacyCharset kIso885915{{{U'€', 0xA4}, {U'Œ', 0xBC}, {U'œ', 0xBD}},
                                      {0xA4, 0xA6, 0xA8, 0xB4, 0xB8, 0xBC, 0xBD, 0xBE}};

inline std::string encoded_in(const LegacyCharset& charset, std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = velk_core::unicode::next(utf8, i);
    if (const auto special = charset.beyond_latin1.find(c); special != charset.beyond_latin1.end()) {
      out.push_back(static_cast<char>(special->second));
    } else if (c < 0x80 || (c >= 0xA0 && c <= 0xFF && !charset.not_latin1.contains(static_cast<unsigned char>(c)))) {
      out.push_back(static_cast<char>(c));
    } else {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " has no byte in this charset";
    }
  }
  return out;
}

}  // namespace velk::testing
