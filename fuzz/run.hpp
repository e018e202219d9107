// Coroutines of the server library run to their end on the fuzz program's
// one thread, with whatever else the context holds (a loopback server's
// side of a connection, the client's transfers) running between their
// steps.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz/check.hpp"

namespace velk::fuzz {

// The result in a type the completion can hand over without one.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool ended = false;
  boost::asio::co_spawn(io, optional_of(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
    ended = true;
    failure = e;
    out = std::move(value);
  });
  io.restart();
  while (!ended && io.run_one() > 0) {
  }
  // An exception out of a reader of outside input is a finding too.
  if (failure) std::rethrow_exception(failure);
  VELK_FUZZ_CHECK(out.has_value());
  return std::move(*out);
}

inline boost::asio::awaitable<bool> ended(boost::asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  (void)run(io, ended(std::move(task)));
}

}  // namespace velk::fuzz
