/*
 * Checks that a job given to the blocking pool runs off the caller's context, that the awaiting
 * coroutine resumes on it, and that a throwing job yields the fallback answer. run_job wraps one
 * job and records where each part ran; the test feeds it a table of jobs that return or throw.
 */
#include "src/support/blocking.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tests/fakes/run.hpp"

namespace {

namespace asio = boost::asio;

// Not derived from std::exception, as a library outside the standard's
// hierarchy might throw.
struct Foreign {
  int code;
};

struct Outcome {
  std::string value;
  bool ran_elsewhere = false;
  bool resumed_here = false;
};

// The caller's context may be run by several threads: "here" is any of
// them, "elsewhere" none of them.
asio::awaitable<Outcome> run_job(asio::io_context& io, std::function<std::string()> job) {
  // Starts as true, so a job that never ran would leave ran_elsewhere false and fail the test. The
  // wrapper sets it before calling the job, so the thread is recorded even when the job throws.
  auto on_caller = std::make_shared<bool>(true);
  auto running = velk::support::blocking::run(
      [job = std::move(job), on_caller, &io] {
        *on_caller = io.get_executor().running_in_this_thread();
        return job();
      },
      std::string("failed"));
  Outcome out;
  out.value = co_await std::move(running);
  // Read only after the await, once the job has stored its answer.
  out.ran_elsewhere = !*on_caller;
  out.resumed_here = io.get_executor().running_in_this_thread();
  co_return out;
}

TEST(BlockingPool, AnyThrownValueComesBackAsTheFailedAnswer) {
  struct Case {
    std::string name;
    std::function<std::string()> job;
    std::string expected;
  };
  // The throwing lambdas spell out their return type: deduced, it would be void and not fit
  // std::function<std::string()>.
  const std::vector<Case> cases = {
      {"returns", [] { return std::string("done"); }, "done"},
      {"standard exception", []() -> std::string { throw std::runtime_error("disk"); }, "failed"},
      {"int", []() -> std::string { throw 7; }, "failed"},
      {"foreign type", []() -> std::string { throw Foreign{3}; }, "failed"},
      {"string literal", []() -> std::string { throw "no"; }, "failed"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const Outcome out = velk::fakes::run(io, run_job(io, c.job));
    EXPECT_EQ(out.value, c.expected) << c.name;
    EXPECT_TRUE(out.ran_elsewhere) << c.name;
    EXPECT_TRUE(out.resumed_here) << c.name;
    // Comes before io leaves scope, because the job's wrapper holds a reference to it.
    velk::support::blocking::drain();
  }
}

}  // namespace
