// The outbox of messages for the Signal relay: a list in the cache that an
// outside tool drains through the server.
#pragma once

#include <string_view>

namespace velk::modules::outbox {

inline constexpr std::string_view kSignalOutboxKey = "signal:outbox";

}  // namespace velk::modules::outbox
