// A real redis-server for the tests of the hosted configuration, started on
// a free loopback port with no persistence, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace velk::fakes {

class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const;  // "redis://127.0.0.1:<port>"

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  velk::testing::TempDir dir_;  // its log
};

}  // namespace velk::fakes
