// The runtime as tests run it: the program's pool of threads, four of them,
// so that tests meet the races the program's pool would.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/support/runtime.hpp"

namespace velk::testing {

inline constexpr std::size_t kRuntimeThreads = 4;

// Leaves the task's result in `out`.
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs a coroutine to completion on a fresh turn of `io`, run by
// `kRuntimeThreads` threads (the calling one among them); other work on the
// context runs meanwhile and is left for the next turn.
template <class T>
T run_on_runtime(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  auto keeper = keep_result(std::move(task), out);
  // The loop keeps running while the task waits on work of another
  // executor (a thread pool), and stops when the task ends, so servers and
  // other endless tasks on the same context do not keep it running.
  auto busy = boost::asio::make_work_guard(io);
  boost::asio::co_spawn(io, std::move(keeper), [&](std::exception_ptr e) {
    failure = e;
    busy.reset();
    io.stop();
  });
  io.restart();
  support::runtime::run(io, kRuntimeThreads);
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::logic_error("the task did not finish");
  return std::move(*out);
}

}  // namespace velk::testing
