#include "core/unicode.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace velk_core::unicode;

TEST(Unicode, TrimAndSplitOnEveryWhiteSpace) {
  EXPECT_EQ(trim("\u00a0 Élève\u2003\n"), "Élève");
  EXPECT_EQ(trim(" \u00a0 "), "");
  auto parts = split_whitespace("a\u00a0b  c\u202f");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "c");
}

TEST(Unicode, FullCaseMappingsWithoutContext) {
  EXPECT_EQ(to_upper("straße ﬁn"), "STRASSE FIN");
  EXPECT_EQ(to_upper("ı"), "I");
  EXPECT_EQ(to_lower("ΣΑΣ"), "σασ");  // no final-sigma rule
  EXPECT_EQ(to_lower("\u0130"), "i\u0307");
}

TEST(Unicode, PropertiesAndCounts) {
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_FALSE(is_alphabetic(U'3'));
  EXPECT_TRUE(is_alphanumeric(U'²'));
  EXPECT_TRUE(is_mark(U'\u0301'));
  EXPECT_FALSE(is_mark(U'e'));
  EXPECT_EQ(scalar_count("é😀a"), 3u);
  EXPECT_EQ(nfd("é"), "e\u0301");
  EXPECT_EQ(floor_char_boundary("aé", 2), 1u);
}

// One validator serves every reader. The copies it replaced agreed on these;
// one of them, on ICU's 32-bit offsets, read a text past 2 GiB as empty.
TEST(Unicode, Utf8ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\xC3\xA9", true},                   // é
      {"\xEF\xBF\xBD", true},               // a real U+FFFD
      {"\xEF\xBF\xBE", true},               // a noncharacter is still well formed
      {"\xF0\x9F\x98\x80", true},           // outside the BMP
      {"\xF4\x8F\xBF\xBF", true},           // U+10FFFF
      {"\x80", false},                      // a stray continuation byte
      {"\xC0\xAF", false},                  // overlong "/"
      {"\xC1\xBF", false},                  // overlong
      {"\xE0\x80\xAF", false},              // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},          // overlong, four bytes
      {"\xED\xA0\x80", false},              // a surrogate
      {"\xF4\x90\x80\x80", false},          // past U+10FFFF
      {"\xF5\x80\x80\x80", false},          // a lead byte that never occurs
      {"\xFF", false},
      {"a\xC3", false},                     // cut short at the end
      {"\xE2\x82", false},
      {"\xE2\x28\xA1", false},              // a continuation byte missing inside
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace

TEST(Unicode, ControlRulesTable) {
  using velk_core::unicode::Controls;
  using velk_core::unicode::controls_to_spaces;
  using velk_core::unicode::has_control;
  struct Case {
    std::string_view text;
    bool c0_del;
    bool but_tab;
    bool with_c1;
    std::string_view spaced;  // the controls written as spaces
  };
  const Case cases[] = {
      {"plain text", false, false, false, "plain text"},
      {"", false, false, false, ""},
      {"a\tb", true, false, true, "a b"},
      {"a\nb", true, true, true, "a b"},
      {"M. \xc3\x89ric\vDUPONT", true, true, true, "M. \xc3\x89ric DUPONT"},
      {"\r\n\x1f", true, true, true, "   "},
      {std::string_view("a\0b", 3), true, true, true, "a b"},
      {"a\x7f", true, true, true, "a "},
      {"a\xc2\x85", false, false, true, "a\xc2\x85"},   // U+0085, a C1 control
      {"a\xc2\xa0", false, false, false, "a\xc2\xa0"},  // U+00A0 is no control
      {"\xc3\xa9t\xc3\xa9", false, false, false, "\xc3\xa9t\xc3\xa9"},
      {"\x85", false, false, false, "\x85"},  // a stray byte reads as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_control(c.text, Controls::c0_and_del), c.c0_del) << c.text;
    EXPECT_EQ(has_control(c.text, Controls::c0_and_del_but_tab), c.but_tab) << c.text;
    EXPECT_EQ(has_control(c.text, Controls::c0_c1_and_del), c.with_c1) << c.text;
    EXPECT_EQ(controls_to_spaces(c.text), c.spaced) << c.text;
  }
}
