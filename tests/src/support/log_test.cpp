/*
 * Checks that log events are recorded while a Capture exists and that logging is off again once it
 * is gone, using both the structured events and their text lines.
 */
#include "src/support/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, EventsReachSinksOnlyWhileInstalled) {
  velk::support::log::info("cache", "dropped: no sink yet");
  std::vector<std::string> lines;
  {
    velk::support::log::Capture capture;
    // Must stay directly above the warn call, with nothing between them, or the expected line
    // number is wrong.
    const int warned_at = __LINE__ + 1;
    velk::support::log::warn("cache", "valeur illisible", {{"key", "detail:v2:1"}});
    velk::support::log::debug("planning", "agenda fetched");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].module, "cache");
    EXPECT_EQ(events[0].fields[0].second, "detail:v2:1");
    // The event names the line that logged it, not one inside the logger.
    EXPECT_EQ(events[0].line, warned_at);
    EXPECT_NE(events[0].file.find("log_test.cpp"), std::string::npos);
    lines = capture.lines();
  }
  // The text form holds level and message, without module or fields.
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN valeur illisible", "DEBUG agenda fetched"}));
  EXPECT_FALSE(velk::support::log::enabled());
}

}  // namespace
