/*
 * Checks which weeks count as cached for a given day: Mondays from the start of the school year to
 * two weeks after the day's own week, or none for an unreadable day.
 */
#include "src/schedule/stats_year.hpp"

#include <gtest/gtest.h>

namespace {

namespace stats = velk::schedule::stats_year;

TEST(StatsWeeks, SpanOfTheCachedWeeks) {
  const auto jan = stats::cached_weeks_span("20250115");
  ASSERT_FALSE(jan.empty());
  EXPECT_EQ(jan.front(), "20240826");
  EXPECT_EQ(jan.back(), "20250127");
  // 26 August and 27 January are 22 weeks apart, and both ends count.
  EXPECT_EQ(jan.size(), 23u);
  // On 1 September the new year starts; its week began in August.
  const auto sep = stats::cached_weeks_span("20250901");
  EXPECT_EQ(sep.front(), "20250901");
  EXPECT_EQ(sep.back(), "20250915");
  EXPECT_EQ(stats::cached_weeks_span("20250831").front(), "20240826");
  EXPECT_TRUE(stats::cached_weeks_span("bad").empty());
}

}  // namespace
