#include "src/auth/sign_out.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/fakes/run.hpp"

namespace {

// The student's own keys go only with a record that names its student; the
// session goes even when its record cannot be read, and nobody else's keys
// are touched.
TEST(SignOut, DropsTheStudentsKeysThenTheSessionReadableOrNot) {
  boost::asio::io_context io;
  const auto cache = velk::cache::Cache::in_memory();
  const velk::session::SessionStore sessions(cache, velk::session::Lifetime{});
  const velk::auth::SignOut sign_out{sessions, cache, [](std::string_view user_id) {
                                       return std::vector<std::string>{"own:a:" + std::string(user_id),
                                                                       "own:b:" + std::string(user_id)};
                                     }};
  auto run = [&](auto task) { return velk::fakes::run(io, std::move(task)); };
  auto exists = [&](std::string key) { return run(cache.exists(std::move(key))); };
  velk::session::UserSession record;
  record.user_id = "4711";
  record.created_at = velk::session::unix_now();
  run(sessions.set("sid", record));
  for (const char* key : {"own:a:4711", "own:b:4711", "own:a:42"}) run(cache.set_local(key, "{}", 600));

  run(velk::auth::sign_out(sign_out, "sid"));
  EXPECT_FALSE(run(sessions.get("sid")));
  EXPECT_FALSE(exists("own:a:4711"));
  EXPECT_FALSE(exists("own:b:4711"));
  EXPECT_TRUE(exists("own:a:42"));

  run(cache.set_local("session:torn", "not a record", 600));
  run(cache.set_local("own:a:4711", "{}", 600));
  run(velk::auth::sign_out(sign_out, "torn"));
  EXPECT_FALSE(exists("session:torn"));
  EXPECT_TRUE(exists("own:a:4711"));
  // A cookie that names no session changes nothing.
  run(velk::auth::sign_out(sign_out, "never"));
  EXPECT_TRUE(exists("own:a:42"));
}

}  // namespace
