/*
 * Calls the POST /api/internal/signal-outbox handler against a fake Redis server and pins when it
 * answers 401, 404 or a drained list. Each test runs make_state first, because push and call both
 * reach into the optional state. push then fills the Redis list over a raw connection, and call
 * invokes the bound row directly, with no HTTP server in between.
 */
#include "src/routes/outbox.hpp"

#include <gtest/gtest.h>

#include "src/app/router.hpp"
#include "src/app/services.hpp"
#include "src/cache/redis.hpp"
#include "src/context/app_state.hpp"
#include "tests/fakes/redis_server.hpp"
#include "tests/fakes/run.hpp"

namespace {

using velk::fakes::run;

struct OutboxTest : ::testing::Test {
  boost::asio::io_context io;
  velk::fakes::RedisServer redis;
  std::optional<velk::context::AppState> state;

  void make_state(std::string token) {
    auto env = [](std::string_view) { return std::optional<std::string>(); };
    auto config = velk::context::config::Config::from_env(env);
    config.signal_outbox_token = std::move(token);
    // Replaces any earlier AppState, but the Redis server belongs to the fixture, so entries
    // pushed before a second make_state survive it.
    state.emplace(velk::context::AppState::new_local(config, io, env));
    state->cache = velk::cache::Cache::on_redis(redis.url());
  }
  velk::web::Response call(std::optional<std::string> authorization) {
    velk::web::Request r;
    r.method = "POST";
    r.path = "/api/internal/signal-outbox";
    if (authorization) r.headers.emplace_back("Authorization", *authorization);
    const velk::app::Services services = velk::app::build_services(*state);
    return run(io, velk::app::router::bound_row(services, "POST", "/api/internal/signal-outbox")(std::move(r)));
  }
  void push(std::vector<std::string> messages) {
    velk::cache::redis::Args args{"RPUSH", "signal:outbox"};
    for (auto& m : messages) args.push_back(std::move(m));
    auto conn = state->cache.raw_conn();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(run(io, (*conn)->command(std::move(args))));
  }
};

TEST_F(OutboxTest, DrainsHeadFirstOnceForTheRightBearer) {
  make_state("s3cret");
  push({"one", R"({"kind":"x"})", "three"});
  EXPECT_EQ(call(std::nullopt).status, 401);
  EXPECT_EQ(call("bearer s3cret").status, 401);
  EXPECT_EQ(call("Bearer s3cre").status, 401);
  EXPECT_EQ(call("Bearer s3cret ").status, 401);
  // The refused calls above took nothing, so all three entries come back, oldest first because
  // RPUSH appends.
  const auto first = call("Bearer s3cret");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"messages":["one","{\"kind\":\"x\"}","three"]})");
  EXPECT_EQ(call("Bearer s3cret").body, R"({"messages":[]})");
}

TEST_F(OutboxTest, WithoutATokenTheRouteIsAbsent) {
  make_state("");
  push({"kept"});
  const auto answer = call("Bearer ");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "");
  // Same Redis list under a new state: the 404 must have left the entry in place.
  make_state("t");
  EXPECT_EQ(call("Bearer t").body, R"({"messages":["kept"]})");
}

}  // namespace
