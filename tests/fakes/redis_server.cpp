/*
 * Runs redis-server as a child process for the lifetime of one object. The constructor picks a
 * port, spawns the server and waits for it to accept connections; the destructor ends it. Any
 * setup failure returns early with `pid_` at -1, so callers should check running() first.
 */
#include "tests/fakes/redis_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/loopback.hpp"

extern char** environ;

namespace velk::fakes {

RedisServer::RedisServer() : dir_("redis") {
  if (dir_.path().empty()) return;
  port_ = testing::free_port();
  if (port_ == 0) return;
  const std::string port = std::to_string(port_);
  std::vector<std::string> args = {"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", dir_.path().string(), "--daemonize", "no",
                                   "--loglevel", "warning", "--logfile", (dir_.path() / "redis.log").string()};
  // These pointers refer into `args`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) return;
  pid_ = pid;
  const auto listening = [this] { return testing::accepts(static_cast<std::uint16_t>(port_)); };
  // Waits at most about 500 × 10 ms = 5 s. `pid_` stays set even if nothing listens by then.
  for (int i = 0; i < 500 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and ensures it has stopped before `dir_`, which holds its log, is
    // destroyed.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

}  // namespace velk::fakes
