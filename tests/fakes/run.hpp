// Runs a coroutine to completion on a fresh turn of an io_context, run by
// the runtime's pool of threads as tests run it; other work on the context
// runs meanwhile and is left for the next turn.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/runtime.hpp"

namespace velk::fakes {

using testing::keep_result;

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return testing::run_on_runtime(io, std::move(task));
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
