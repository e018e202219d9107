// The blocking-work pool: file work, child processes, signing and PDF
// conversion run here and are awaited, so the server's event loop thread
// never blocks. The awaiting coroutine resumes on its own executor.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::support::blocking {

// Threads of the pool: enough for a sheet conversion and a signing at once on
// a two-core machine without starving the event loop.
inline constexpr int kPoolThreads = 2;

// The process-wide pool, built on first use.
boost::asio::thread_pool& pool();

// Waits until every task queued on the pool so far has ended, its clean-up
// included: each thread takes one marker only once it is free. For tests
// whose event loop goes away while a finished task may still be letting go
// of it.
void drain();

// A queue on the pool: its tasks run one at a time, in the order they were
// given, so that file writes queued one after the other land in that order.
using Queue = boost::asio::strand<boost::asio::thread_pool::executor_type>;
Queue new_queue();

// `work()` on `executor` (the pool, or one of its queues); `failed` when it
// threw (anything, not only a standard exception) or could not run.
template <class Executor, class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_on(Executor executor, F work, R failed) {
  try {
    auto task = boost::asio::co_spawn(
        executor, [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
        boost::asio::use_awaitable);
    co_return co_await std::move(task);
  } catch (...) {
    co_return failed;
  }
}

// `work()` on the pool; `failed` when it threw or the pool could not run it.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run(F work, R failed) {
  auto task = run_on(pool().get_executor(), std::move(work), std::move(failed));
  co_return co_await std::move(task);
}

}  // namespace velk::support::blocking
