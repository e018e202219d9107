/*
 * Checks that the number parsers take a whole text or give nullopt, with no partial reading, and
 * that 64-bit addition stops at its bounds instead of wrapping.
 */
#include "core/numbers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk_core::numbers;

TEST(Numbers, WholeNumbersTakeAnOptionalSign) {
  EXPECT_EQ(parse_i64("+5"), 5);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_u32("-1"), std::nullopt);
  EXPECT_EQ(parse_i64("-0"), 0);
  EXPECT_EQ(parse_u32("+0"), 0u);
  // An unsigned parse refuses the minus sign itself, whatever follows, so "-0" fails here although
  // parse_i64 reads it as 0.
  for (const char* signed_zero : {"-0", "-00", "-"}) {
    EXPECT_EQ(parse_u32(signed_zero), std::nullopt) << signed_zero;
    EXPECT_EQ(parse_u64(signed_zero), std::nullopt) << signed_zero;
  }
  EXPECT_EQ(parse_i32("+"), std::nullopt);
  EXPECT_EQ(parse_i32(" 1"), std::nullopt);
  EXPECT_EQ(parse_i32("1e3"), std::nullopt);
}

TEST(Numbers, DecimalsAreStrict) {
  EXPECT_EQ(parse_decimal("+12.5"), 12.5);
  EXPECT_EQ(parse_decimal("-.5"), -0.5);
  EXPECT_EQ(parse_decimal("3."), 3.0);
  EXPECT_EQ(parse_decimal("1e2"), 100.0);
  // "1e999" is well formed but exceeds a double, so it must give nullopt rather than infinity.
  for (const char* bad : {"", "inf", "nan", "1,5", "1e", ".", "1 ", "1e999", "0x10"}) {
    EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
  }
}

TEST(Numbers, SaturatingAddStopsAtTheBounds) {
  struct Case {
    std::int64_t a, b, sum;
  };
  // Operands of opposite sign cannot overflow: INT64_MAX + INT64_MIN is plainly -1, so clamping
  // must not touch it.
  for (const Case& c : {Case{2, 3, 5}, Case{INT64_MAX, 1, INT64_MAX}, Case{INT64_MAX - 1, 1, INT64_MAX},
                        Case{INT64_MIN, -1, INT64_MIN}, Case{INT64_MAX, INT64_MIN, -1}, Case{-5, 5, 0}}) {
    EXPECT_EQ(velk_core::numbers::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

}  // namespace
