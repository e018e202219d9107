#include "core/charset.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace {

namespace charset = velk_core::charset;
using namespace std::string_literals;

TEST(Charset, DeclaredCharsetReadTheWayABrowserReadsIt) {
  const struct {
    const char* why;
    std::string charset;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"windows-1252 quotes, ligature and euro", "windows-1252", "l\x92\x9C" "uf \xE0 5 \x80", "l’œuf à 5 €"},
      {"ISO-8859-1 read as windows-1252", "iso-8859-1", "l\x92\x9C" "uf \xE0 5 \x80", "l’œuf à 5 €"},
      {"an alias of it", "latin1", "\x93" "caf\xE9\x94", "“café”"},
      {"another spelling ICU matches", "iso8859-1", "\x85", "…"},
      {"US-ASCII too", "us-ascii", "\x96 \xE9", "– é"},
      {"and its short name", "ascii", "\x80", "€"},
      {"the bytes windows-1252 leaves free are the C1 controls", "iso-8859-1", "\x81\x8D", "\u0081\u008D"},
      {"ISO-8859-15 has the euro at 0xA4", "iso-8859-15", "\xA4 \xBD \xE9", "€ œ é"},
      {"and its 0x80-0x9F are controls", "iso-8859-15", "\x92", "\u0092"},
      {"UTF-8 as it is", "utf-8", "l’œuf à 5 €", "l’œuf à 5 €"},
      {"malformed UTF-8: each maximal bad run becomes one U+FFFD", "utf-8", "a\xC3(b\xF0\x9F\x98z",
       "a\uFFFD(b\uFFFDz"},
      {"a UTF-16 surrogate written in UTF-8 is malformed", "utf-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"no charset is UTF-8", "", "caf\xC3\xA9 \xE9", "café \uFFFD"},
      {"an unknown name is UTF-8", "x-klingon", "caf\xC3\xA9 \xE9", "café \uFFFD"},
      {"UTF-7 is refused like an unknown name", "utf-7", "+AGEAYgBj-", "+AGEAYgBj-"},
      {"a NUL ends no name early", "utf-8\0junk"s, "\xE9", "\uFFFD"},
      {"a UTF-8 byte-order mark decides over the charset", "windows-1252", "\xEF\xBB\xBF" "caf\xC3\xA9", "café"},
      {"a UTF-16LE one too", "iso-8859-1", "\xFF\xFE" "c\0\xE9\0"s, "cé"},
      {"and a UTF-16BE one", "", "\xFE\xFF\0c\0\xE9"s, "cé"},
      {"UTF-16 without a mark is little-endian", "utf-16", "c\0\xE9\0"s, "cé"},
      {"an unassigned byte is U+FFFD, never ICU's U+001A", "shift_jis", "a\xFF", "a\uFFFD"},
      {"so is an unassigned byte of a single-byte charset", "iso-8859-8", "\xA1", "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto decoded = charset::to_utf8(c.bytes, c.charset);
    EXPECT_EQ(decoded.text, c.text);
    EXPECT_TRUE(velk_core::unicode::is_valid_utf8(decoded.text));
  }
}

TEST(Charset, OnlyANameNoConverterAnswersToIsUnknown) {
  for (const std::string& name : {"x-klingon"s, "utf-7"s, "utf-8\0junk"s, "8859"s}) {
    EXPECT_FALSE(charset::to_utf8("a", name).charset_known) << name;
  }
  for (const char* name : {"", "utf-8", "UTF8", "Windows-1252", "latin-1", "iso-8859-15", "koi8-r"}) {
    EXPECT_TRUE(charset::to_utf8("a", name).charset_known) << name;
  }
  // A byte-order mark decides before the name is looked at.
  EXPECT_TRUE(charset::to_utf8("\xEF\xBB\xBF" "a", "x-klingon").charset_known);
}

TEST(Charset, TheCharsetParameterOfAContentType) {
  const struct {
    const char* content_type;
    const char* charset;
  } cases[] = {
      {"text/html; charset=Windows-1252", "windows-1252"},
      {"text/html;charset=\"ISO-8859-15\"", "iso-8859-15"},
      {"text/html ; CharSet = utf-8 ; q=1", "utf-8"},
      {"text/plain; name=\"a;charset=x\"; charset=latin1", "latin1"},
      {"text/plain; charset=\"a\\\"b\"", "a\"b"},
      {"text/plain; format=flowed", ""},
      {"text/html; charset=\"utf-8", ""},  // a quote left open
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(charset::of_content_type(c.content_type), c.charset) << c.content_type;
}

}  // namespace
