// A real redis-server for the tests of the hosted configuration, started on
// a free loopback port with no persistence, stopped when the object goes.
#pragma once

#include <string>
#include <sys/types.h>

namespace velk::fakes {

class RedisServer {
 public:
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url() const;  // "redis://127.0.0.1:<port>"

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace velk::fakes
