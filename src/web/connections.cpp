#include "src/web/connections.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace velk::web::connections {

namespace {

// Descriptors kept for everything but connections (files, outgoing calls,
// the listener): one in `kReservedShare` of the limit, at least
// `kReservedDescriptors`.
constexpr std::size_t kReservedShare = 4;
constexpr std::size_t kReservedDescriptors = 16;
constexpr std::size_t kMaxConnectionsCeiling = 16 * 1024;

}  // namespace

std::size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnectionsCeiling;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max(kReservedDescriptors, soft / kReservedShare);
  if (soft <= reserve + 1) return 1;
  return std::min(soft - reserve, kMaxConnectionsCeiling);
}

// Room for a connection that waits to be accepted: the oldest idle one is
// closed, else the one whose unfinished head began first, unless it is the
// one accepted last. The close runs on the connection's own strand and
// happens only while it is still in the state it was chosen in: an idle
// one with no byte in its socket (a request that has begun to arrive is
// not idle), or one still reading the same head. A peer that holds a
// connection with a head it never ends thus makes room for the newcomer,
// where it once kept every new client out until its deadline.
void Table::evict_for_newcomer() {
  std::shared_ptr<Connection> oldest;
  std::uint64_t head_turn = 0;
  {
    std::lock_guard guard(lock);
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      auto candidate = it->lock();
      if (!candidate || candidate.get() == newest) continue;
      candidate->idle_entry.splice(candidate->idle_entry.end(), idle, it);
      candidate->idle_at.reset();
      oldest = std::move(candidate);
      break;
    }
    for (auto it = heads.begin(); !oldest && it != heads.end(); ++it) {
      auto candidate = it->lock();
      if (!candidate || candidate.get() == newest) continue;
      candidate->head_entry.splice(candidate->head_entry.end(), heads, it);
      candidate->head_at.reset();
      head_turn = candidate->head_turn;
      oldest = std::move(candidate);
    }
  }
  if (!oldest) return;
  if (head_turn != 0) {
    asio::post(oldest->executor, [oldest, head_turn] {
      std::uint64_t now_reading = 0;
      {
        std::lock_guard guard(oldest->table.lock);
        now_reading = oldest->reading_head ? oldest->head_turn : 0;
      }
      if (now_reading != head_turn) return;
      error_code ec;
      oldest->stream.socket().close(ec);
      if (oldest->table.stats) oldest->table.stats->evicted_heads++;
    });
    return;
  }
  asio::post(oldest->executor, [oldest] {
    error_code ec;
    if (!oldest->waiting || oldest->stream.socket().available(ec) > 0 || ec) return;
    oldest->stream.socket().close(ec);
    if (oldest->table.stats) oldest->table.stats->evicted++;
  });
}

}  // namespace velk::web::connections
