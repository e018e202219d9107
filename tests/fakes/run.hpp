// Runs a coroutine to completion on a fresh turn of an io_context; other
// work on the context runs meanwhile and is left for the next turn.
#pragma once

#include <exception>
#include <stdexcept>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velk::fakes {

template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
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
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::logic_error("the task did not finish");
  return std::move(*out);
}

inline boost::asio::awaitable<bool> finish(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// The same for a coroutine without a result.
inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  run(io, finish(std::move(task)));
}

}  // namespace velk::fakes
