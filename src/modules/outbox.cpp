/*
 * Takes the whole list under one fixed key in a single cache call, without a separate delete.
 */
#include "src/modules/outbox.hpp"

#include <utility>

namespace velk::modules::outbox {

boost::asio::awaitable<std::vector<std::string>> drain(const cache::Cache& cache) {
  auto draining = cache.list_drain(std::string(kSignalOutboxKey));
  co_return co_await std::move(draining);
}

}  // namespace velk::modules::outbox
