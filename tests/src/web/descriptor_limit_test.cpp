// The server in a child process whose descriptor limit is 128, flooded by
// connections that each hold a descriptor: they send a request head that
// never ends, so that none of them is idle; the oldest unfinished heads are
// closed to make room, and the rest meet their deadline.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_http.hpp"

extern char** environ;

namespace {

using velk::testing::RawClient;
using velk::testing::status_of;

constexpr int kFloodConnections = 130;
// Should the machine be so slow that the first of the flood meets its
// deadline before the last is taken in, the flood grows until the limit is
// met, up to this.
constexpr int kMostFloodConnections = 400;
// The child pauses 50 ms after each failed accept and wakes early when a
// connection closes: a few hundred failures at most, where a spinning loop
// makes millions.
constexpr unsigned long long kMostAcceptFailures = 2000;
// A client queued behind the flood waits for the flood's deadlines (2 s).
constexpr int kQueuedWaitMs = 30'000;

struct Counts {
  unsigned long long accept_failures = 0, deadline_drops = 0, open = 0, evicted_heads = 0;
};

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  FILE* from_child = nullptr;

  bool start(const char* exe, const char* mode = nullptr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(exe), const_cast<char*>(mode), nullptr};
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
  // What the child's server has counted so far.
  std::optional<Counts> counts() {
    if (::write(to_child, "\n", 1) != 1) return std::nullopt;
    const std::string text = line();
    Counts c;
    if (std::sscanf(text.c_str(), "accept_failures=%llu deadline_drops=%llu open=%llu evicted_heads=%llu",
                    &c.accept_failures, &c.deadline_drops, &c.open, &c.evicted_heads) != 4)
      return std::nullopt;
    return c;
  }
  // Ends the child as the test's runner would: its standard input closes
  // and it stops by itself. Its exit status: 0, unless something ended it
  // early, such as a sanitizer's report (which the test would not see
  // otherwise, the child's answers having come before).
  int stop() {
    ::close(to_child);
    to_child = -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  ::signal(SIGPIPE, SIG_IGN);  // a child that died fails the test, not the runner
  Child child;
  ASSERT_TRUE(child.start(VELK_DESCRIPTOR_STARVED_SERVER));
  const int port = std::stoi(child.line());
  ASSERT_GT(port, 0);

  std::vector<std::unique_ptr<RawClient>> flood;
  auto met_the_limit = [&] {
    auto counts = child.counts();
    return counts && counts->accept_failures > 0;
  };
  bool met = false;
  while (!met && static_cast<int>(flood.size()) < kMostFloodConnections) {
    auto c = std::make_unique<RawClient>(static_cast<std::uint16_t>(port));
    c->send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Hold: ");
    flood.push_back(std::move(c));
    if (static_cast<int>(flood.size()) >= kFloodConnections && flood.size() % 10 == 0) met = met_the_limit();
  }
  for (int i = 0; i < 100 && !met; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    met = met_the_limit();
  }
  ASSERT_TRUE(met) << "the flood never met the descriptor limit";

  // While the flood holds, its heads meet their deadline or are closed to
  // make room: a client queued behind it is served.
  RawClient during(static_cast<std::uint16_t>(port));
  during.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(during.read_to_close(kQueuedWaitMs)), 200);
  flood.clear();  // the flood stops

  RawClient after(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(after.connected());
  after.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(after.read_to_close(kQueuedWaitMs)), 200);

  auto counts = child.counts();
  ASSERT_TRUE(counts);
  EXPECT_LT(counts->accept_failures, kMostAcceptFailures);
  EXPECT_GT(counts->deadline_drops + counts->evicted_heads, 0u);
  EXPECT_EQ(child.stop(), 0);
}

// 500 connections that each send a header line now and then, against the
// server's own limits at a descriptor limit of 128 (a cap of 96): fresh
// requests are answered within a few seconds each. The slow heads once held
// every slot for their whole 30 s deadline, and only idle connections made
// room, so that none of 60 fresh requests was answered.
TEST(DescriptorLimit, SlowHeadsBeyondTheCapLeaveFreshRequestsAnswered) {
  constexpr int kSlowHeads = 500;
  constexpr int kFresh = 60;
  ::signal(SIGPIPE, SIG_IGN);
  Child child;
  ASSERT_TRUE(child.start(VELK_DESCRIPTOR_STARVED_SERVER, "default-limits"));
  const int port = std::stoi(child.line());
  ASSERT_GT(port, 0);

  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlowHeads; ++i) {
    slow.push_back(std::make_unique<RawClient>(static_cast<std::uint16_t>(port)));
    slow.back()->send("GET /ok HTTP/1.1\r\nHost: x\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int line = 0; !stop; ++line) {
      for (auto& client : slow) client->send("X-Line-" + std::to_string(line) + ": a\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  int answered = 0;
  for (int i = 0; i < kFresh; ++i) {
    RawClient fresh(static_cast<std::uint16_t>(port));
    fresh.send("GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (status_of(fresh.read_to_close()) == 200) ++answered;
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(answered, kFresh);
  slow.clear();
  EXPECT_EQ(child.stop(), 0);
}

}  // namespace
