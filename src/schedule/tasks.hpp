// Detached work of one request: tasks that run on their own (they go on when
// the client leaves), a per-call bound on how many of them work at once, and
// the handing back of each result to the request that started it.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/support/semaphore.hpp"

namespace velk::schedule::tasks {

// The per-call bound: a counting semaphore made for that call.
using Permits = velk::support::semaphore::Semaphore;

// Gives the permit back however the task ends.
struct PermitHeld {
  std::shared_ptr<Permits> permits;
  ~PermitHeld() { permits->release(); }
};

// The result of a task that runs on its own; a task that ends abnormally
// delivers a default value.
template <class T>
using Delivery = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
std::shared_ptr<Delivery<T>> start_task(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task) {
  auto delivery = std::make_shared<Delivery<T>>(ex, 1);
  boost::asio::co_spawn(ex, std::move(task), [delivery](std::exception_ptr, T value) {
    delivery->try_send(boost::system::error_code{}, std::move(value));
  });
  return delivery;
}

template <class T>
boost::asio::awaitable<T> collect(std::shared_ptr<Delivery<T>> delivery) {
  auto receive = delivery->async_receive(boost::asio::use_awaitable);
  co_return co_await std::move(receive);
}

}  // namespace velk::schedule::tasks
