/*
 * Checks percent-encoding and form encoding as byte-level transforms, in both directions.
 * Malformed escapes pass through unchanged, and pairs keep their order and duplicates through a
 * decode.
 */
#include "core/percent.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace percent = velk_core::percent;

// In form mode only a literal "+" becomes a space: "a+%2B+b%" gives "a + b%", since the plus that
// came from %2B stays.
TEST(Percent, DecodingReadsOnlyWholeEscapes) {
  struct Case {
    std::string text;
    std::string plain;
    std::string form;  // with "+" read as a space
  } cases[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%C3%a9", "\xC3\xA9", "\xC3\xA9"},
      {"100%", "100%", "100%"},
      {"%4", "%4", "%4"},
      {"%zz%2", "%zz%2", "%zz%2"},
      {"%2541", "%41", "%41"},  // decoded once
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"leaflet/leaflet.js", "leaflet/leaflet.js", "leaflet/leaflet.js"},
      {"a+%2B+b%", "a+++b%", "a + b%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent::percent_decode(c.text), c.plain) << c.text;
    EXPECT_EQ(percent::percent_decode(c.text, true), c.form) << c.text;
  }
}

// The encoders that were merged each kept a set of their own; what a caller
// keeps beyond the unreserved bytes is now its argument.
TEST(Percent, EncodingKeepsUnreservedBytesAndWhatTheCallerNames) {
  // The NUL case passes its length explicitly, because a plain C string would end before the first
  // byte.
  struct Case {
    std::string text;
    std::string keep;
    std::string encoded;
  } cases[] = {
      {"aZ09-._~", "", "aZ09-._~"},
      {"a b/c?d#e%f", "", "a%20b%2Fc%3Fd%23e%25f"},
      {"k:1+2@x", "", "k%3A1%2B2%40x"},
      {"k:1+2@x", ":+@", "k:1+2@x"},
      {"caf\xC3\xA9", "", "caf%C3%A9"},
      {std::string("\0\x7F", 2), "", "%00%7F"},
      {"'<>", ":/[]", "%27%3C%3E"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent::percent_encode(c.text, c.keep), c.encoded) << c.text;
}

TEST(Percent, FormsEncodeAsBrowsersAndDecodeInOrder) {
  // Unlike percent_encode, the form encoder escapes "~", keeps "*" and writes a space as "+". An
  // empty pair still leaves its "=".
  EXPECT_EQ(percent::form_encode({{"user name", "a+b&c=d~*"}, {"", ""}, {"é", "x"}}),
            "user+name=a%2Bb%26c%3Dd%7E*&=&%C3%A9=x");
  // Empty pieces between ampersands are dropped, but a piece with only a name or only a value is
  // kept.
  const percent::FormPairs pairs = {{"a", "1"}, {"a", "2 3"}, {"flag", ""}, {"", "orphan"}};
  EXPECT_EQ(percent::form_decode("a=1&a=2+3&&flag&=orphan&"), pairs);
  // The value's own "=" must be escaped on the way out, so the pair still splits at the right
  // place on the way back.
  const percent::FormPairs odd = {{"k", "v=w"}, {"%", "\xFF"}};
  EXPECT_EQ(percent::form_decode(percent::form_encode(odd)), odd);
}

}  // namespace
