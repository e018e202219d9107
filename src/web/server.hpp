// The HTTP/1.1 server: accepts connections and hands each request, as our
// own `Request`, to the application. One coroutine per connection.
//
// Nothing a peer sends can end the process: a failure while reading,
// parsing or writing one connection ends that connection only, and an
// exception escaping the application is answered 500. Every wait on a peer
// has a deadline, the number of open connections has a cap, what unfinished
// heads and request bodies hold in memory has a budget each, and the body
// of a request is read only once the application asks for it (after the
// layers that need the head alone have let it through).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/web/message.hpp"

namespace velk::web {

struct App {
  // The body limit for a request, chosen from its start line before the
  // body is read. 0: the route takes no body; a small one is read and
  // dropped (see `Limits::dropped_body_bytes`), a larger one refused with
  // 413.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;
  // Given the request the connection keeps until the answer is written.
  Next handle;
};

struct Bound {
  std::string address;  // "127.0.0.1"
  std::uint16_t port = 0;
};

// The server's limits; tests shorten them.
struct Limits {
  // The header block and the trailer block of one request, together.
  std::size_t header_bytes = 64 * 1024;
  // Waiting for the first byte of a request on an open connection.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(75);
  // From the first byte of a request to the end of its header block.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  // After this grace from its first byte, a head must have come at
  // `head_min_bytes_per_second` on average, or the connection is dropped
  // (0: no minimum rate, only the deadline above). A browser sends a head
  // in one piece; a peer that sends a line now and then is holding a
  // connection, not making a request.
  std::chrono::milliseconds head_rate_grace = std::chrono::seconds(2);
  std::size_t head_min_bytes_per_second = 512;
  // The whole body of a request, once the application asks for it.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(300);
  // After this grace from the start of its read, a body must have come at
  // `body_min_bytes_per_second` on average, or the connection is dropped
  // (0: no minimum rate, only the deadline above).
  std::chrono::milliseconds body_rate_grace = std::chrono::seconds(10);
  std::size_t body_min_bytes_per_second = 1024;
  // A body whose bytes stop coming for this long is dropped, whatever
  // credit its earlier rate earned: a peer that sends half a body fast and
  // then nothing would otherwise hold its connection until the deadline.
  std::chrono::milliseconds body_idle_timeout = std::chrono::seconds(5);
  // On a route that takes no body, a body up to this size (a peer posting
  // "{}") is read and dropped, none of it kept, and the request served; a
  // larger declared one is answered 413 from its head, a larger chunked one
  // 413 once it passes this.
  std::size_t dropped_body_bytes = 4 * 1024;
  // What the unfinished heads of all connections hold, together. Past it,
  // the connection whose unfinished head began first is closed. A head
  // that comes whole in its first read is never charged, nor one whose
  // request is being served.
  std::size_t head_budget_bytes = 32 * 1024 * 1024;
  // The request bodies in memory, all connections together: those being
  // read and those whose request is being served. Past it, the body whose
  // read began last is refused with 503 and a Retry-After (a body whose
  // read has ended never gives way); a declared length above it is
  // answered 413 from the head. At least the largest route's limit.
  std::size_t body_budget_bytes = 64 * 1024 * 1024;
  // Each write of an answer: a peer that takes nothing for this long is
  // dropped.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // After an answer that leaves a body unread: how long, and how much, the
  // server still reads and drops so that the peer can read the answer
  // before the connection closes.
  std::chrono::milliseconds linger_timeout = std::chrono::seconds(2);
  std::size_t linger_bytes = 1024 * 1024;
  // Open connections; 0: three quarters of the descriptor limit. At the
  // cap, a connection waiting to be accepted makes the oldest idle one
  // close; when none is idle, the one whose unfinished head began first
  // (never one whose head is whole, nor the one accepted last); else it
  // waits.
  std::size_t max_connections = 0;
  // How long accepting pauses when the process is out of descriptors.
  std::chrono::milliseconds accept_backoff = std::chrono::milliseconds(100);
};

// What the server counts, read by tests and benchmarks.
struct Stats {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> open{0};
  // Accepts that failed for want of descriptors (each followed by a pause).
  std::atomic<std::uint64_t> accept_failures{0};
  // Connections closed at a read or write deadline.
  std::atomic<std::uint64_t> deadline_drops{0};
  // Idle connections closed to make room for one waiting to be accepted.
  std::atomic<std::uint64_t> evicted{0};
  // Connections with an unfinished head closed for the same reason.
  std::atomic<std::uint64_t> evicted_heads{0};
  // Times the freed memory was handed back to the system.
  std::atomic<std::uint64_t> trims{0};
  // What is charged now to the head and body budgets, and the most each
  // has been.
  std::atomic<std::uint64_t> head_bytes{0};
  std::atomic<std::uint64_t> head_bytes_peak{0};
  std::atomic<std::uint64_t> body_bytes{0};
  std::atomic<std::uint64_t> body_bytes_peak{0};
  // Unfinished heads closed, and bodies refused, to keep to the budgets.
  std::atomic<std::uint64_t> heads_over_budget{0};
  std::atomic<std::uint64_t> bodies_over_budget{0};
};

struct Options {
  Limits limits;
  std::shared_ptr<Stats> stats;  // none: not counted
};

// Binds `address`:`port` (0: a port chosen by the system), then serves on a
// detached task of `io` until it stops.
velk_core::Result<Bound, std::string> serve(boost::asio::io_context& io, const std::string& address,
                                             std::uint16_t port, std::shared_ptr<const App> app,
                                             Options options = {});

}  // namespace velk::web
