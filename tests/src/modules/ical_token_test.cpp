/*
 * Issues and revokes feed tokens against an in-memory cache, then reads the cache itself to see
 * what each call left there. Two entries must agree: one under the user's id that names the
 * current token, and one under the token that holds the session's snapshot. The fixture runs each
 * coroutine to its end on its own io_context, so a check sees the finished state.
 */
#include "src/modules/ical_feed.hpp"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/cache/cache.hpp"
#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;
namespace ical = velk::modules::ical;

struct FeedTokenTest : ::testing::Test {
  asio::io_context io;
  velk::cache::Cache cache = velk::cache::Cache::in_memory();
  velk::session::UserSession session = [] {
    velk::session::UserSession s;
    s.user_id = "4711";
    s.group_id = "12";
    s.asp_token = "asp-1";
    return s;
  }();

  std::string issue() { return velk::fakes::run(io, ical::issue_feed_token(cache, session)); }
  std::optional<std::string> named() {
    return velk::fakes::run(io, cache.get<std::string>(std::string(ical::kFeedUserPrefix) + "4711"));
  }
  std::optional<ical::FeedTokenSnapshot> snapshot(const std::string& token) {
    return velk::fakes::run(io, cache.get<ical::FeedTokenSnapshot>(std::string(ical::kFeedTokenPrefix) + token));
  }
};

// A live token is handed out again; a token whose snapshot went is replaced.
TEST_F(FeedTokenTest, IssuedOnceWhileItsSnapshotLives) {
  const std::string first = issue();
  EXPECT_EQ(named(), first);
  ASSERT_TRUE(snapshot(first));
  EXPECT_EQ(snapshot(first)->asp_token, "asp-1");
  EXPECT_EQ(snapshot(first)->group_id, "12");
  EXPECT_EQ(issue(), first);

  // With only the snapshot gone, the user's entry still names the first token, so issuing must
  // look at both entries before it hands a token out again.
  velk::fakes::run(io, cache.del(std::string(ical::kFeedTokenPrefix) + first));
  const std::string second = issue();
  EXPECT_NE(second, first);
  EXPECT_EQ(named(), second);
  EXPECT_TRUE(snapshot(second));
}

TEST_F(FeedTokenTest, RevokeDropsTheNameAndTheSnapshot) {
  // Nothing to revoke is no fault.
  velk::fakes::run(io, ical::revoke_feed_token(cache, "4711"));
  const std::string token = issue();
  velk::fakes::run(io, ical::revoke_feed_token(cache, "4711"));
  EXPECT_FALSE(named());
  EXPECT_FALSE(snapshot(token));
  // A revoked token does not come back.
  EXPECT_NE(issue(), token);
}

}  // namespace
