// The server's connections: each one's state, and the table of them all,
// which chooses the one to close when room is needed for a newcomer, keeps
// the unfinished heads and the bodies within their budgets and hands freed
// memory back. Seen only by the server's own files.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "src/web/server.hpp"

namespace velk::web::connections {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The allocator keeps freed memory for the process (per arena, and large
// blocks too once its threshold has risen): once this much of what
// connections held is freed, it is handed back to the system, at most once
// per pause below.
inline constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;
inline constexpr auto kTrimPause = std::chrono::milliseconds(250);
// What a connection holds beyond its buffers and bodies (its state, parser,
// socket and coroutine frames), counted toward the trim when it closes: a
// connection that never read a byte still held this much.
inline constexpr std::size_t kConnectionBytes = 8 * 1024;

// Room for the head of a usual answer, kept by each connection.
inline constexpr std::size_t kHeadBytes = 1024;

using Parser = http::request_parser<http::string_body>;

std::size_t default_max_connections();

struct Connection;

// The open connections: their number, the idle ones (closed first when room
// is needed for a connection that waits), those with an unfinished head
// (closed next, the oldest first, and first too when their bytes pass the
// head budget), the bodies being read (the newest refused first when the
// bodies in memory pass theirs) and the accept loop's wake-up when one
// closes. The accept loop and each connection run on strands of their
// own, possibly on different threads: `lock` guards the count, the lists
// and the budgets' sums, and is never held across a wait. The timer
// belongs to the accept loop's strand; others reach it by posting there.
struct Table : std::enable_shared_from_this<Table> {
  Table(asio::strand<asio::any_io_executor> strand_, std::size_t cap_, const Limits& limits,
        std::shared_ptr<Stats> stats_)
      : strand(strand_), cap(cap_), head_budget(limits.head_budget_bytes), body_budget(limits.body_budget_bytes),
        wake(strand_), trim_timer(strand_), stats(std::move(stats_)) {}
  asio::strand<asio::any_io_executor> strand;
  std::size_t cap;
  std::mutex lock;
  std::size_t open = 0;
  std::list<std::weak_ptr<Connection>> idle;    // oldest first
  std::list<std::weak_ptr<Connection>> heads;   // by the start of their head, oldest first
  std::list<std::weak_ptr<Connection>> bodies;  // being read, by the start of their read, oldest first
  const Connection* newest = nullptr;           // the one accepted last: never evicted
  // The budgets and what is charged to them now.
  std::size_t head_budget;
  std::size_t body_budget;
  std::size_t head_bytes = 0;
  std::size_t body_bytes = 0;
  asio::steady_timer wake;
  // Memory that connections held and freed since the last trim (under
  // `lock`); the timer and its flag are on the strand.
  std::size_t freed = 0;
  asio::steady_timer trim_timer;
  bool trim_armed = false;
  std::shared_ptr<Stats> stats;

  bool full() {
    std::lock_guard guard(lock);
    return open >= cap;
  }
  void opened() {
    std::lock_guard guard(lock);
    ++open;
    if (stats) {
      stats->accepted++;
      stats->open = open;
    }
  }
  void evict_for_newcomer();
  // Charges `bytes` as what `c`'s unfinished head holds now (on its strand).
  // Past the head budget the oldest unfinished heads give way, closed on
  // their own strands: false when `c` is one of them, or has been chosen
  // already (to make room or keep the budget).
  bool charge_head(Connection& c, std::size_t bytes);
  // Charges `bytes` as what `c`'s body being read holds now (on its
  // strand). Past the body budget the newest bodies being read give way,
  // refused on their own strands: false when `c` is one of them, or has
  // been chosen already. A body whose read has ended (a request being
  // served) never gives way.
  bool charge_body(Connection& c, std::size_t bytes);
  // A connection that held `held` bytes at most in its buffers and bodies
  // has closed.
  void closed(std::size_t held) {
    bool trim = false;
    {
      std::lock_guard guard(lock);
      --open;
      if (stats) stats->open = open;
      freed += held + kConnectionBytes;
      trim = freed >= kTrimAfterBytes;
    }
    asio::post(strand, [self = shared_from_this(), trim] {
      self->wake.cancel();
      if (trim) self->trim_soon();
    });
  }
  // A request that needed `bytes` (its head and body) is done with them.
  void released(std::size_t bytes) {
    bool trim = false;
    {
      std::lock_guard guard(lock);
      freed += bytes;
      trim = freed >= kTrimAfterBytes;
    }
    if (trim) asio::post(strand, [self = shared_from_this()] { self->trim_soon(); });
  }
  // On the strand: hands the freed memory back after a short pause, so that
  // a burst of closes costs one trim.
  void trim_soon() {
    if (trim_armed) return;
    trim_armed = true;
    trim_timer.expires_after(kTrimPause);
    trim_timer.async_wait([self = shared_from_this()](const error_code&) {
      self->trim_armed = false;
      {
        std::lock_guard guard(self->lock);
        self->freed = 0;
      }
      ::malloc_trim(0);
      if (self->stats) self->stats->trims++;
    });
  }
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket socket, asio::any_io_executor executor_, const Limits& limits_, Table& table_)
      : stream(std::move(socket)), executor(std::move(executor_)), limits(limits_), table(table_),
        buffer(limits_.header_bytes), idle_deadline(executor) {
    error_code ec;
    const tcp::endpoint peer = stream.socket().remote_endpoint(ec);
    peer_ip = peer.address().to_string();
    peer_port = peer.port();
    // Answers go out at once when the socket takes them (see
    // `wire::send_whole`).
    stream.socket().non_blocking(true, ec);
    head.reserve(kHeadBytes);
  }

  beast::tcp_stream stream;
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  asio::any_io_executor executor;  // the connection's strand
  const Limits& limits;
  Table& table;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  std::string head;  // the head of the answer being written, its room reused
  // The request whose body the application may still ask for.
  std::uint64_t turn = 0;
  std::size_t head_bytes = 0;
  std::size_t consumed = 0;  // bytes the parser has taken, all requests together
  std::size_t request_begin = 0;  // `consumed` when the current request began
  bool expects_continue = false;
  bool body_failed = false;  // the body read broke the connection's framing
  // The request's route takes no body, and the small one it came with is
  // read and dropped before the handler runs.
  bool drop_body = false;
  // The body read gave way to the body budget (on the strand): answered
  // 503 with a Retry-After.
  bool over_budget = false;
  // Waiting for the first byte of a request, none read yet (on the strand).
  bool waiting = false;
  bool idle_expired = false;
  bool evicting = false;  // chosen to make room while it waits
  // The idle deadline: one timer for the connection's life, armed when it
  // first waits and re-armed only when it fires, not at every request (see
  // `watch_idle`). On the strand.
  asio::steady_timer idle_deadline;
  bool idle_watched = false;
  std::chrono::steady_clock::time_point idle_since;
  // This connection's entry of the table's idle list, moved in and out of
  // it (never made anew per request). Under the table's lock.
  std::list<std::weak_ptr<Connection>> idle_entry;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> idle_at;
  // The same for the list of unfinished heads; `head_turn` names the head
  // being read (under the table's lock), `reading_head` says whether one is
  // (on the strand).
  std::list<std::weak_ptr<Connection>> head_entry;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> head_at;
  std::uint64_t head_turn = 0;
  bool reading_head = false;
  // Why the head being read was chosen to close, if it was (under the
  // table's lock): counted once, by the connection, when its read ends.
  enum class GivesWay : std::uint8_t { no, to_newcomer, to_budget };
  GivesWay head_gives_way = GivesWay::no;
  // The same for the list of bodies being read.
  std::list<std::weak_ptr<Connection>> body_entry;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> body_at;
  std::uint64_t body_turn = 0;
  bool reading_body = false;
  // What this connection has charged to the head and body budgets (under
  // the table's lock).
  std::size_t head_charge = 0;
  std::size_t body_charge = 0;
  // The most this connection's buffers have held, and the bodies it read,
  // for the trim at its close.
  std::size_t held = 0;
  std::size_t body_held = 0;

  void mark_idle() {
    std::lock_guard guard(table.lock);
    if (idle_at) return;
    if (idle_entry.empty()) idle_entry.push_back(weak_from_this());
    idle_at = idle_entry.begin();
    table.idle.splice(table.idle.end(), idle_entry, *idle_at);
  }
  void mark_busy() {
    std::lock_guard guard(table.lock);
    if (!idle_at) return;
    idle_entry.splice(idle_entry.end(), table.idle, *idle_at);
    idle_at.reset();
  }
  // The head of a request has begun and is not whole yet: this connection
  // may be closed to make room, after the idle ones.
  std::uint64_t head_begun() {
    std::lock_guard guard(table.lock);
    reading_head = true;
    head_gives_way = GivesWay::no;
    if (!head_at) {
      if (head_entry.empty()) head_entry.push_back(weak_from_this());
      head_at = head_entry.begin();
      table.heads.splice(table.heads.end(), head_entry, *head_at);
    }
    return ++head_turn;
  }
  // The head is whole, or its read has failed: it is no longer charged.
  // Gives why it was chosen to close, if it was.
  GivesWay head_ended() {
    std::lock_guard guard(table.lock);
    reading_head = false;
    table.head_bytes -= head_charge;
    head_charge = 0;
    if (table.stats) table.stats->head_bytes = table.head_bytes;
    if (head_at) {
      head_entry.splice(head_entry.end(), table.heads, *head_at);
      head_at.reset();
    }
    return std::exchange(head_gives_way, GivesWay::no);
  }
  // The read of a body has begun: it may give way to the body budget until
  // it ends.
  std::uint64_t body_begun() {
    std::lock_guard guard(table.lock);
    reading_body = true;
    if (!body_at) {
      if (body_entry.empty()) body_entry.push_back(weak_from_this());
      body_at = body_entry.begin();
      table.bodies.splice(table.bodies.end(), body_entry, *body_at);
    }
    return ++body_turn;
  }
  // The read has ended: a whole body stays charged while its request is
  // served, and never gives way.
  void body_ended() {
    std::lock_guard guard(table.lock);
    reading_body = false;
    if (!body_at) return;
    body_entry.splice(body_entry.end(), table.bodies, *body_at);
    body_at.reset();
  }
  // The body is no longer in memory (its request is done, or refused).
  void uncharge_body() {
    std::lock_guard guard(table.lock);
    table.body_bytes -= body_charge;
    body_charge = 0;
    if (table.stats) table.stats->body_bytes = table.body_bytes;
  }
  void note_held() { held = std::max(held, buffer.capacity()); }
  void count_deadline(const error_code& ec) {
    if (ec == beast::error::timeout && table.stats) table.stats->deadline_drops++;
  }
};

}  // namespace velk::web::connections
