#include "core/ascii.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace {

namespace ascii = velk_core::ascii;

// Only A-Z fold: a locale's tolower would also change Latin-1 bytes, which
// here are parts of UTF-8 characters.
TEST(Ascii, CaseRulesTouchOnlyAsciiLetters) {
  EXPECT_EQ(ascii::to_lower("Content-Type: TEXT/Html"), "content-type: text/html");
  EXPECT_EQ(ascii::to_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": the É stays
  EXPECT_EQ(ascii::to_lower("@[`{"), "@[`{");
  EXPECT_TRUE(ascii::iequals("Set-Cookie", "set-cookie"));
  EXPECT_FALSE(ascii::iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(ascii::iequals("set-cookie", "set-cookies"));
  EXPECT_TRUE(ascii::istarts_with("Attachment; filename=a.pdf", "attachment"));
  EXPECT_FALSE(ascii::istarts_with("attach", "attachment"));
  EXPECT_TRUE(ascii::iends_with("Fiche.PDF", ".pdf"));
  EXPECT_EQ(ascii::ifind("x MoodleMobile://token=", "moodlemobile://"), 2u);
  EXPECT_EQ(ascii::ifind("moodle", "moodlemobile://"), std::string_view::npos);
  EXPECT_EQ(ascii::hex_value('f'), 15);
  EXPECT_EQ(ascii::hex_value('F'), 15);
  EXPECT_EQ(ascii::hex_value('g'), -1);
}

// Two trims, two meanings: header values lose spaces and tabs only; text for
// people loses every White_Space character.
TEST(Ascii, BlanksAreSpaceAndTabWhereUnicodeTrimsMore) {
  struct Case {
    std::string text;
    std::string blanks_trimmed;
    std::string unicode_trimmed;
  } cases[] = {
      {" \tgzip\t ", "gzip", "gzip"},
      {"", "", ""},
      {" \t ", "", ""},
      {"a b", "a b", "a b"},
      {"\r\nv\r\n", "\r\nv\r\n", "v"},
      {"\x0B" "v\x0C", "\x0B" "v\x0C", "v"},
      {"\xC2\xA0v\xC2\xA0", "\xC2\xA0v\xC2\xA0", "v"},  // no-break spaces
      {"\xE2\x80\x83v", "\xE2\x80\x83v", "v"},          // an em space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::trim_blanks(c.text), c.blanks_trimmed) << testing::PrintToString(c.text);
    EXPECT_EQ(velk_core::unicode::trim(c.text), c.unicode_trimmed) << testing::PrintToString(c.text);
  }
}

// Digits only in the ASCII sense: Unicode digits and signs are not digits
// of a room number or a directory id, and the empty text is none.
TEST(Ascii, DigitsAreANonEmptyRunOfAsciiDigits) {
  const struct {
    std::string_view text;
    bool digits;
  } cases[] = {
      {"0", true},          {"0123456789", true}, {"", false},    {" 12", false},
      {"12a", false},       {"+12", false},        {"-1", false},  {"1.5", false},
      {"\xD9\xA1", false},  // ARABIC-INDIC DIGIT ONE
      {std::string_view("1\0" "2", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii::is_digits(c.text), c.digits) << testing::PrintToString(std::string(c.text));
  static_assert(ascii::is_digits("42") && !ascii::is_digits(""));
}

// Each class is its ASCII ranges and nothing more: the neighbours of a
// range's ends, '-' and '_', and the bytes of a UTF-8 "é" fall outside.
TEST(Ascii, CharacterClassesAreTheirAsciiRangesOnly) {
  const struct {
    char c;
    bool upper, lower, digit, hex, lower_hex;
  } cases[] = {
      {'A', true, false, false, true, false},
      {'F', true, false, false, true, false},
      {'G', true, false, false, false, false},
      {'Z', true, false, false, false, false},
      {'a', false, true, false, true, true},
      {'f', false, true, false, true, true},
      {'g', false, true, false, false, false},
      {'z', false, true, false, false, false},
      {'0', false, false, true, true, true},
      {'9', false, false, true, true, true},
      {'@', false, false, false, false, false},
      {'[', false, false, false, false, false},
      {'`', false, false, false, false, false},
      {'{', false, false, false, false, false},
      {'/', false, false, false, false, false},
      {':', false, false, false, false, false},
      {'-', false, false, false, false, false},
      {'_', false, false, false, false, false},
      {' ', false, false, false, false, false},
      {'\0', false, false, false, false, false},
      {'\xC3', false, false, false, false, false},
      {'\xA9', false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.c);
    EXPECT_EQ(ascii::is_upper(c.c), c.upper) << shown;
    EXPECT_EQ(ascii::is_lower(c.c), c.lower) << shown;
    EXPECT_EQ(ascii::is_alpha(c.c), c.upper || c.lower) << shown;
    EXPECT_EQ(ascii::is_digit(c.c), c.digit) << shown;
    EXPECT_EQ(ascii::is_alnum(c.c), c.upper || c.lower || c.digit) << shown;
    EXPECT_EQ(ascii::is_hex_digit(c.c), c.hex) << shown;
    EXPECT_EQ(ascii::is_lower_hex_digit(c.c), c.lower_hex) << shown;
  }
  static_assert(ascii::is_alnum('x') && !ascii::is_hex_digit('x') && ascii::is_hex_digit('B'));
}

TEST(AsciiClasses, ControlsAreTheC0BytesAndDelOnly) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(ascii::is_control(c), b < 0x20 || b == 0x7F) << b;
  }
}

}  // namespace
