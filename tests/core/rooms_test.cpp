/*
 * Pins the rules for room availability: reading a class time as a minute of the day, testing a
 * minute against busy intervals, checking room ids, and the JSON form of a busy list. Times and
 * intervals share one unit, minutes since midnight, so 0930 is 570.
 */
#include "core/rooms.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace {

namespace rooms = velk_core::rooms;
using Busy = std::vector<rooms::BusyInterval>;

// Hours and minutes are read as two bytes each, and later bytes are ignored. "+9+5" gives 9 * 60 +
// 5 = 545 because a plus sign is accepted in each half; hour 24 and minute 60 are out of range.
TEST(RoomRules, MinuteOfDayReadsTheFirstFourBytes) {
  const struct {
    const char* time;
    std::optional<std::uint32_t> minute;
  } cases[] = {
      {"0000", 0u},          {"2359", 1439u},       {"0930xyz", 570u},    {"+9+5", 545u},
      {"2400", std::nullopt}, {"1260", std::nullopt}, {"930", std::nullopt}, {"12:3", std::nullopt},
      {"-100", std::nullopt}, {"\xC3\xA9\xC3\xA9", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rooms::minute_of_day(c.time), c.minute) << c.time;
}

// Intervals are half-open: a room is free again the minute its class ends.
TEST(RoomRules, BusyAtCountsTheStartAndNotTheEnd) {
  const Busy busy{{480, 540}, {600, 601}};
  EXPECT_FALSE(rooms::busy_at(busy, 479));
  EXPECT_TRUE(rooms::busy_at(busy, 480));
  EXPECT_TRUE(rooms::busy_at(busy, 539));
  EXPECT_FALSE(rooms::busy_at(busy, 540));
  EXPECT_TRUE(rooms::busy_at(busy, 600));
  EXPECT_FALSE(rooms::busy_at(busy, 601));
  EXPECT_FALSE(rooms::busy_at({}, 600));
}

TEST(RoomRules, RoomIdsAreDigitsOnly) {
  EXPECT_TRUE(rooms::valid_room_id("812"));
  // The last value is a full-width digit, which does not count as a digit here.
  for (const char* bad : {"", "81 2", "RES812", "-1", "８"}) EXPECT_FALSE(rooms::valid_room_id(bad)) << bad;
}

// Other installations read the stored lists: the form is fixed.
TEST(RoomRules, StoredBusyListIsAnArrayOfPairs) {
  const Busy busy{{480, 570}, {600, 660}};
  EXPECT_EQ(velk_core::json::to_string(busy), "[[480,570],[600,660]]");
  const auto back = velk_core::json::from_string<Busy>("[[480,570],[600,660]]");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, busy);
  EXPECT_TRUE(velk_core::json::from_string<Busy>("[]").ok());
  // Each pair must hold exactly two non-negative numbers.
  for (const char* bad : {R"([[1]])", R"([[1,2,3]])", R"([{"a":1}])", R"([[-1,2]])", R"([["1",2]])"}) {
    EXPECT_FALSE(velk_core::json::from_string<Busy>(bad).ok()) << bad;
  }
}

}  // namespace
