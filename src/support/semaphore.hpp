// An awaitable counting semaphore made of a buffered channel: a permit is a
// slot of its buffer, taken by sending and given back by receiving. A waiter
// resumes on its own executor as soon as a permit comes back; nothing polls.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::support::semaphore {

class Semaphore {
 public:
  // `ex` only has to outlive the semaphore; waiters may run on any executor.
  Semaphore(boost::asio::any_io_executor ex, std::size_t permits) : slots_(std::move(ex), permits) {}
  boost::asio::awaitable<void> acquire() {
    auto send = slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_await std::move(send);
  }
  // Gives a permit back; the first waiter, if any, takes it.
  void release() { slots_.try_receive([](boost::system::error_code) {}); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

}  // namespace velk::support::semaphore
