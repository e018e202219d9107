// The server in a child process whose descriptor limit is 128, flooded by
// 130 connections that ask for a large answer and never read it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/raw_http.hpp"

extern char** environ;

namespace {

using velk::testing::RawClient;
using velk::testing::status_of;

constexpr int kFloodConnections = 130;
// The child pauses 50 ms after each failed accept and wakes early when a
// connection closes: a few hundred failures at most, where a spinning loop
// makes millions.
constexpr unsigned long long kMostAcceptFailures = 2000;

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;

  bool start(const char* exe) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(exe), nullptr};
    const int rc = ::posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child = in[1];
    from_child = ::fdopen(out[0], "r");
    return rc == 0;
  }
  std::string line() {
    char buf[256] = {};
    if (!std::fgets(buf, sizeof buf, from_child)) return {};
    return buf;
  }
  ~Child() {
    if (to_child >= 0) ::close(to_child);
    if (from_child) std::fclose(from_child);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(DescriptorLimit, AFloodBeyondTheLimitPassesAndTheLoopNeverSpins) {
  Child child;
  ASSERT_TRUE(child.start(VELK_DESCRIPTOR_STARVED_SERVER));
  const int port = std::stoi(child.line());
  ASSERT_GT(port, 0);

  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFloodConnections; ++i) {
    auto c = std::make_unique<RawClient>(static_cast<std::uint16_t>(port));
    c->shrink_receive_buffer();
    c->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    flood.push_back(std::move(c));
  }
  // While the flood holds, its unread answers meet their write deadline and
  // make room: a client queued behind it is served.
  RawClient during(static_cast<std::uint16_t>(port));
  during.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(during.read_to_close()), 200);
  flood.clear();  // the flood stops

  RawClient after(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(after.connected());
  after.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(after.read_to_close()), 200);

  ::close(child.to_child);
  child.to_child = -1;
  const std::string counts = child.line();
  unsigned long long failures = 0, drops = 0;
  ASSERT_EQ(std::sscanf(counts.c_str(), "accept_failures=%llu deadline_drops=%llu", &failures, &drops), 2) << counts;
  EXPECT_GT(failures, 0u) << "the flood never met the descriptor limit";
  EXPECT_LT(failures, kMostAcceptFailures);
}

}  // namespace
