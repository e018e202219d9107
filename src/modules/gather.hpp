// Runs a batch of intranet reads of one request side by side and hands their
// results back in the order of the batch. The reads run on one strand, so
// they never run in parallel threads even on a multi-threaded event loop,
// and the caller's task waits for all of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::modules {

namespace gather_detail {

template <class T>
struct Batch {
  std::vector<boost::asio::awaitable<T>> tasks;
  std::vector<std::optional<T>> results;
  std::size_t next = 0;
};

// Takes the next task of the batch until none is left: with `limit` workers,
// at most `limit` tasks are under way at any moment, and a task only starts
// once a worker is free for it.
template <class T>
boost::asio::awaitable<void> worker(std::shared_ptr<Batch<T>> batch) {
  while (batch->next < batch->tasks.size()) {
    const std::size_t i = batch->next++;
    auto task = std::move(batch->tasks[i]);
    T value = co_await std::move(task);
    batch->results[i].emplace(std::move(value));
  }
}

}  // namespace gather_detail

// The results of `tasks` in their order, at most `limit` of them running at
// once (0: all at once). An exception of a task is rethrown once all ended.
template <class T>
boost::asio::awaitable<std::vector<T>> gather(std::vector<boost::asio::awaitable<T>> tasks, std::size_t limit = 0) {
  namespace asio = boost::asio;
  std::vector<T> out;
  if (tasks.empty()) co_return out;

  auto batch = std::make_shared<gather_detail::Batch<T>>();
  batch->results.resize(tasks.size());
  batch->tasks = std::move(tasks);
  const std::size_t n = batch->tasks.size();
  const std::size_t workers = limit == 0 ? n : std::min(limit, n);

  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  using Op = decltype(asio::co_spawn(strand, gather_detail::worker(batch), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) ops.push_back(asio::co_spawn(strand, gather_detail::worker(batch), asio::deferred));

  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto wait = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors] = co_await std::move(wait);
  (void)order;
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  out.reserve(n);
  for (auto& r : batch->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace velk::modules
