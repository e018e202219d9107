#include "src/web/connections.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace velk::web::connections {

namespace {

// Descriptors kept for everything but connections (files, outgoing calls,
// the listener): one in `kReservedShare` of the limit, at least
// `kReservedDescriptors`.
constexpr std::size_t kReservedShare = 4;
constexpr std::size_t kReservedDescriptors = 16;
constexpr std::size_t kMaxConnectionsCeiling = 16 * 1024;

// Closes `c` on its own strand if it is still reading the head it was
// chosen in (turn `head_turn`); its task counts the close.
void close_head(std::shared_ptr<Connection> c, std::uint64_t head_turn) {
  auto executor = c->executor;
  asio::post(executor, [c = std::move(c), head_turn] {
    std::uint64_t now_reading = 0;
    {
      std::lock_guard guard(c->table.lock);
      now_reading = c->reading_head ? c->head_turn : 0;
    }
    if (now_reading != head_turn) return;
    error_code ec;
    c->stream.socket().close(ec);
  });
}

void raise_peak(std::atomic<std::uint64_t>& peak, std::uint64_t now) {
  std::uint64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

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
// where it once kept every new client out until its deadline. An idle
// connection's wait is cancelled rather than its socket closed: the wait
// may have read the first bytes of a request already, and its task, which
// sees them, decides.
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
      candidate->head_gives_way = Connection::GivesWay::to_newcomer;
      head_turn = candidate->head_turn;
      oldest = std::move(candidate);
    }
  }
  if (!oldest) return;
  if (head_turn != 0) {
    close_head(std::move(oldest), head_turn);
    return;
  }
  asio::post(oldest->executor, [oldest] {
    error_code ec;
    if (!oldest->waiting || oldest->stream.socket().available(ec) > 0 || ec) return;
    oldest->evicting = true;
    oldest->stream.socket().cancel(ec);
  });
}

bool Table::charge_head(Connection& c, std::size_t bytes) {
  std::vector<std::pair<std::shared_ptr<Connection>, std::uint64_t>> closing;
  bool gives_way = false;
  {
    std::lock_guard guard(lock);
    // Chosen, its close on its way: charged again, it would push others out.
    if (c.head_gives_way != Connection::GivesWay::no) return false;
    head_bytes = head_bytes - c.head_charge + bytes;
    c.head_charge = bytes;
    for (auto it = heads.begin(); head_bytes > head_budget && it != heads.end();) {
      auto candidate = it->lock();
      if (!candidate) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      candidate->head_entry.splice(candidate->head_entry.end(), heads, it);
      candidate->head_at.reset();
      head_bytes -= candidate->head_charge;
      candidate->head_charge = 0;
      candidate->head_gives_way = Connection::GivesWay::to_budget;
      if (candidate.get() == &c) {
        gives_way = true;
      } else {
        const std::uint64_t turn = candidate->head_turn;
        closing.emplace_back(std::move(candidate), turn);
      }
      it = next;
    }
    if (stats) {
      stats->head_bytes = head_bytes;
      raise_peak(stats->head_bytes_peak, head_bytes);
    }
  }
  for (auto& [victim, turn] : closing) close_head(std::move(victim), turn);
  return !gives_way;
}

bool Table::charge_body(Connection& c, std::size_t bytes) {
  struct Refused {
    std::shared_ptr<Connection> c;
    std::uint64_t turn;
  };
  std::vector<Refused> refusing;
  bool gives_way = false;
  {
    std::lock_guard guard(lock);
    // Chosen, its refusal on its way: charged again, it would push others
    // out.
    if (c.reading_body && !c.body_at) return false;
    body_bytes = body_bytes - c.body_charge + bytes;
    c.body_charge = bytes;
    while (body_bytes > body_budget && !bodies.empty()) {
      const auto last = std::prev(bodies.end());
      auto candidate = last->lock();
      if (!candidate) break;
      candidate->body_entry.splice(candidate->body_entry.end(), bodies, last);
      candidate->body_at.reset();
      body_bytes -= candidate->body_charge;
      candidate->body_charge = 0;
      if (candidate.get() == &c) {
        gives_way = true;
      } else {
        const std::uint64_t turn = candidate->body_turn;
        refusing.push_back({std::move(candidate), turn});
      }
    }
    if (stats) {
      stats->body_bytes = body_bytes;
      raise_peak(stats->body_bytes_peak, body_bytes);
    }
  }
  // The refused read ends on its own strand, where it sees the mark. One
  // that has ended meanwhile has a whole body, which is served, uncharged
  // from then on (charging it again could outlast its request).
  for (auto& refused : refusing) {
    auto executor = refused.c->executor;
    asio::post(executor, [victim = std::move(refused.c), turn = refused.turn] {
      {
        std::lock_guard guard(victim->table.lock);
        if (!victim->reading_body || victim->body_turn != turn) return;
      }
      victim->over_budget = true;
      error_code ec;
      victim->stream.socket().cancel(ec);
    });
  }
  return !gives_way;
}

}  // namespace velk::web::connections
