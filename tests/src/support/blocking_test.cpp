#include "src/support/blocking.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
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

asio::awaitable<Outcome> run_job(std::function<std::string()> job) {
  const auto caller = std::this_thread::get_id();
  auto worker = std::make_shared<std::thread::id>();
  auto running = velk::support::blocking::run(
      [job = std::move(job), worker] {
        *worker = std::this_thread::get_id();
        return job();
      },
      std::string("failed"));
  Outcome out;
  out.value = co_await std::move(running);
  out.ran_elsewhere = *worker != caller;
  out.resumed_here = std::this_thread::get_id() == caller;
  co_return out;
}

TEST(BlockingPool, AnyThrownValueComesBackAsTheFailedAnswer) {
  struct Case {
    std::string name;
    std::function<std::string()> job;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"returns", [] { return std::string("done"); }, "done"},
      {"standard exception", []() -> std::string { throw std::runtime_error("disk"); }, "failed"},
      {"int", []() -> std::string { throw 7; }, "failed"},
      {"foreign type", []() -> std::string { throw Foreign{3}; }, "failed"},
      {"string literal", []() -> std::string { throw "no"; }, "failed"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const Outcome out = velk::fakes::run(io, run_job(c.job));
    EXPECT_EQ(out.value, c.expected) << c.name;
    EXPECT_TRUE(out.ran_elsewhere) << c.name;
    EXPECT_TRUE(out.resumed_here) << c.name;
    velk::support::blocking::drain();
  }
}

}  // namespace
