// The fake services' HTTP server under the thread check: a race in a fake's
// handler is reported, with the suppressions the sanitizer run applies.
#include "tests/fakes/fake_server.hpp"

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "src/http/client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Written by two handlers without a lock.
int planted_race_counter = 0;

// How long the first handler waits for the second one, and the client for
// its answers: the instrumented server is slow on a loaded machine.
constexpr auto kBothInWait = 30s;
constexpr auto kClientTimeout = 60s;
// The child's exit code when the two handlers never ran at once.
constexpr int kNoOverlapExitCode = 3;
// The exit code the thread check gives a process it reported on.
constexpr int kReportExitCode = 66;

asio::awaitable<void> fetch(const velk::http::Client& client) {
  auto answer = co_await client.get("https://a.test/race");
  (void)answer;
}

// Two requests whose handlers both write the counter, the second while the
// first one is still held, so nothing orders the two writes. False when
// the two never ran at once.
bool race_in_two_handlers() {
  velk::fakes::FakeServer fake;
  std::mutex lock;
  std::condition_variable arrived;
  int inside = 0;
  fake.route("a.test", "GET", "/race", [&](const velk::fakes::Recorded&) {
    ++planted_race_counter;
    std::unique_lock hold(lock);
    ++inside;
    arrived.notify_all();
    arrived.wait_for(hold, kBothInWait, [&] { return inside == 2; });
    return velk::fakes::Script{};
  });
  asio::io_context io;
  velk::http::ClientOptions options;
  options.connect_timeout = kClientTimeout;
  options.total_timeout = kClientTimeout;
  velk::http::Client client(io, fake.client_options(options));
  // The client's idle connections would keep the loop running.
  int fetched = 0;
  auto count = [&](std::exception_ptr) {
    if (++fetched == 2) io.stop();
  };
  asio::co_spawn(io, fetch(client), count);
  asio::co_spawn(io, fetch(client), count);
  io.run();
  std::lock_guard hold(lock);
  return inside == 2;
}

TEST(FakeServerThreadCheck, ARaceInAHandlerIsReported) {
  const char* run_options = std::getenv("TSAN_OPTIONS");
  // The suppressions of the sanitizer run. The child ends normally, so its
  // fakes remove their files, and a report gives it the check's exit code.
  const std::string options = std::string(run_options ? run_options : "") + ":suppressions=" + VELK_SOURCE_DIR +
                              "/tests/sanitizers/tsan.supp:halt_on_error=0:exitcode=" +
                              std::to_string(kReportExitCode);
  ::setenv("TSAN_OPTIONS", options.c_str(), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::exit(race_in_two_handlers() ? 0 : kNoOverlapExitCode);
      },
      ::testing::ExitedWithCode(kReportExitCode), "ThreadSanitizer: data race(.|\n)*planted_race_counter");
}

}  // namespace

#else

TEST(FakeServerThreadCheck, ARaceInAHandlerIsReported) { GTEST_SKIP() << "a check of the thread-sanitizer build"; }

#endif
