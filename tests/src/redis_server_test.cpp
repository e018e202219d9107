/*
 * Starts the Redis fake and expects a nonzero port on a loopback address.
 */
#include "tests/fakes/redis_server.hpp"

#include <gtest/gtest.h>

TEST(RedisServerFake, StartsOnAFreePort) {
  velk::fakes::RedisServer redis;
  ASSERT_TRUE(redis.running());
  EXPECT_GT(redis.port(), 0);
  EXPECT_EQ(redis.url().rfind("redis://127.0.0.1:", 0), 0u);
}
