/*
 * Tables for two text helpers: the key used to compare names without regard to case or accents,
 * and the decoding of HTML entities. Each row is an input and its exact output, and a failure
 * prints the input.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include "core/html_text.hpp"

namespace {

using velk_core::html_text::decode_entities;
using velk_core::text::fold;
using velk_core::text::fold_untrimmed;

TEST(Fold, CasesOfTheComparisonKey) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Inner double spaces survive; only the ends are trimmed.
  const Case cases[] = {
      {"", ""},
      {" \u00a0\t ", ""},
      {"  Hélène LEFÈVRE ", "helene lefevre"},
      {"He\u0301le\u0300ne", "helene"},  // decomposed input folds like precomposed
      {"Jean  Pierre", "jean  pierre"},
      {"Œuvre Straße", "œuvre straße"},
      {"\u0130stanbul", "istanbul"},
      {"FRANÇOIS", "francois"},
      {"ﬁ", "ﬁ"},  // no compatibility decomposition
      {"한", "\u1112\u1161\u11ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
  EXPECT_EQ(fold_untrimmed(" É "), " e ");
}

TEST(DecodeEntities, FollowsTheHtmlStandard) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A text without an ampersand comes back untouched, tags included, while one with an ampersand
  // also loses its tags and comments.
  const Case cases[] = {
      {"", ""},
      {"<b>no ampersand</b>", "<b>no ampersand</b>"},
      {"R&amp;D", "R&D"},
      {"a&nbsp;b", "a\u00a0b"},
      {"&#233;t&#xE9;", "été"},
      {"&unknownref; x", "&unknownref; x"},
      {"<b>Gras</b> &amp; fin", "Gras & fin"},
      {"  &amp;  ", "  &  "},
      {"&#128;", "€"},
      {"&#0;", "\ufffd"},
      {"caf&eacute <!-- c -->", "café "},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
}

}  // namespace
