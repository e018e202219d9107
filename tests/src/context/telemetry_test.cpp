/*
 * Checks how the analytics traits of a session are gathered: the home campus from vote counts in
 * the cache, a calendar address from the session or a remembered feed, and the push subscription
 * from a callback. The fixture keeps an in-memory cache and plain containers behind the callbacks,
 * so a test fills those first and then calls traits(), which runs the coroutine to its end.
 */
#include "src/context/telemetry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
using velk::context::telemetry::most_voted;
using Votes = std::vector<std::pair<std::string, std::string>>;

TEST(AnalyticsTraits, MostVotedCampus) {
  struct Case {
    Votes votes;
    std::optional<std::string> winner;
  };
  // Pairs whose count is not a whole number or does not fit are skipped: " 9" loses to +7 because
  // of its space, and the twenty-digit count loses to 1. Negative counts still compete.
  const Case cases[] = {
      {{{"Paris", "3"}, {"Lyon", "5"}}, "Lyon"},
      {{{"Lyon", "5"}, {"Paris", "3"}}, "Lyon"},
      {{{"Paris", "4"}, {"Lyon", "4"}}, "Lyon"},  // a tie goes to the later pair
      {{{"Paris", "a"}, {"Lyon", ""}}, std::nullopt},
      {{{"Paris", "-2"}, {"Lyon", "-1"}}, "Lyon"},
      {{{"Paris", "+7"}, {"Lyon", "6"}, {"Nice", " 9"}}, "Paris"},
      {{{"Paris", "0"}}, "Paris"},
      {{{"Paris", "99999999999999999999"}, {"Lyon", "1"}}, "Lyon"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(most_voted(c.votes), c.winner);
}

struct TraitsTest : ::testing::Test {
  asio::io_context io;
  velk::cache::Cache cache = velk::cache::Cache::in_memory();
  std::map<std::string, std::string> feeds;
  std::set<std::string> subscribed;
  int feed_reads = 0;

  velk::context::telemetry::TraitSources sources() {
    velk::context::telemetry::TraitSources s;
    // The callbacks refer to the fixture, which outlives their use because traits() finishes the
    // coroutine before returning. Reads are counted to show when this lookup is skipped.
    s.remembered_feed = [this](std::string user) -> asio::awaitable<std::optional<std::string>> {
      ++feed_reads;
      std::optional<std::string> feed;
      if (feeds.contains(user)) feed = feeds.at(user);
      co_return feed;
    };
    s.has_subscription = [this](std::string user) -> asio::awaitable<bool> { co_return subscribed.contains(user); };
    return s;
  }
  velk::context::telemetry::SessionTraits traits(std::string user, std::string ical_url) {
    auto task = velk::context::telemetry::SessionTraits::of(cache, std::move(user), std::move(ical_url), sources());
    return velk::fakes::run(io, std::move(task));
  }
  void vote(std::string user, std::string campus, std::string count) {
    auto task = cache.hset("campusvotes:" + user, std::move(campus), std::move(count));
    velk::fakes::run(io, std::move(task));
  }
};

TEST_F(TraitsTest, ReadsTheThreeTraitsOfASession) {
  vote("42", "Paris", "3");
  vote("42", "Lyon", "5");
  subscribed.insert("42");
  auto t = traits("42", "https://hub.test/ics/42.ics");
  EXPECT_EQ(t.home_campus, "Lyon");
  EXPECT_TRUE(t.feed_on_file);
  EXPECT_TRUE(t.push_subscribed);
  EXPECT_TRUE(t.signed_in);
  EXPECT_EQ(feed_reads, 0);  // a calendar address in the session is enough
}

TEST_F(TraitsTest, NothingStoredGivesEmptyTraits) {
  vote("7", "Paris", "x");
  // An empty remembered feed is the same as none, and the vote x is not a number, so both traits
  // stay empty although something is stored.
  feeds["7"] = "";
  auto t = traits("7", "");
  EXPECT_EQ(t.home_campus, "");
  EXPECT_FALSE(t.feed_on_file);
  EXPECT_FALSE(t.push_subscribed);
  EXPECT_TRUE(t.signed_in);
  EXPECT_EQ(feed_reads, 1);

  feeds["7"] = "https://hub.test/ics/7.ics";
  EXPECT_TRUE(traits("7", "").feed_on_file);
  EXPECT_FALSE(velk::context::telemetry::SessionTraits{}.signed_in);
}

}  // namespace
