/*
 * Checks that a time is written in UTC with the offset +00:00 and a fraction of zero, three, six
 * or nine digits, the shortest that loses nothing: 120 ms gives .120.
 */
#include "core/rfc3339.hpp"

#include <gtest/gtest.h>

#include <date/date.h>

namespace {

TEST(Rfc3339, WrittenInUtcWithTheFractionItNeeds) {
  using namespace std::chrono;
  const system_clock::time_point base = date::sys_days{date::year{2024} / 3 / 15} + 8h;
  const struct {
    system_clock::time_point at;
    const char* text;
  } cases[] = {
      {base, "2024-03-15T08:00:00+00:00"},
      {base + 120ms, "2024-03-15T08:00:00.120+00:00"},
      {base + 1us, "2024-03-15T08:00:00.000001+00:00"},
      {base + duration_cast<system_clock::duration>(7ns), "2024-03-15T08:00:00.000000007+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(velk_core::rfc3339::utc(c.at), c.text);
}

}  // namespace
