#include "core/unicode.hpp"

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

}  // namespace
