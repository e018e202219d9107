#include "src/support/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Log, EventsReachSinksOnlyWhileInstalled) {
  velk::log::info("cache", "dropped: no sink yet");
  std::vector<std::string> lines;
  {
    velk::log::Capture capture;
    velk::log::warn("cache", "valeur illisible", {{"key", "detail:v2:1"}});
    velk::log::debug("planning", "agenda fetched");
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].module, "cache");
    EXPECT_EQ(events[0].fields[0].second, "detail:v2:1");
    EXPECT_GT(events[0].line, 0);
    lines = capture.lines();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN valeur illisible", "DEBUG agenda fetched"}));
  EXPECT_FALSE(velk::log::enabled());
}

}  // namespace
