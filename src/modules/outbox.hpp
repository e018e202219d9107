// The outbox of messages for the Signal relay: a list in the cache that an
// outside tool drains through the server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/cache/cache.hpp"

namespace velk::modules::outbox {

inline constexpr std::string_view kSignalOutboxKey = "signal:outbox";

// Every message waiting, head first, and the outbox emptied in the same
// step: each message reaches one caller only. Empty when the store fails.
boost::asio::awaitable<std::vector<std::string>> drain(const cache::Cache& cache);

}  // namespace velk::modules::outbox
