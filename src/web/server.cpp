// The only file that sees Beast.
#include "src/web/server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/ascii.hpp"
#include "src/support/log.hpp"

namespace velk::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLog = "velk::web::server";
// One read from a socket at most.
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// While the body is read, what the buffer may hold at least (a chunk-size
// line), whatever the header block took of the shared header limit.
constexpr std::size_t kMinBodyBufferBytes = 4 * 1024;
// Descriptors kept for everything but connections (files, outgoing calls,
// the listener): a quarter of the limit, at least this many.
constexpr std::size_t kReservedDescriptors = 16;
constexpr std::size_t kMaxConnectionsCeiling = 16 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The longest header name or value the HTTP library writes (its offsets
// are 16 bits, and count the ": " or "\r\n" that follows).
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;
// Room for the head of a usual answer, kept by each connection.
constexpr std::size_t kHeadBytes = 1024;
// One write to a socket at most (see `send_whole`).
constexpr std::size_t kWriteBytes = 64 * 1024;
// A connection's read buffer above this is given back when it waits idle.
constexpr std::size_t kKeptBufferBytes = 2 * kReadChunkBytes;
// The allocator keeps freed memory for the process (per arena, and large
// blocks too once its threshold has risen): once this much of what
// connections held is freed, it is handed back to the system, at most once
// per pause below.
constexpr std::size_t kTrimAfterBytes = 4 * 1024 * 1024;
constexpr auto kTrimPause = std::chrono::milliseconds(250);

using Parser = http::request_parser<http::string_body>;

std::size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnectionsCeiling;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max(kReservedDescriptors, soft / 4);
  if (soft <= reserve + 1) return 1;
  return std::min(soft - reserve, kMaxConnectionsCeiling);
}

struct Connection;

// The open connections: their number, the idle ones (closed first when room
// is needed for a connection that waits), those with an unfinished head
// (closed next, the oldest first) and the accept loop's wake-up when one
// closes. The accept loop and each connection run on strands of their
// own, possibly on different threads: `lock` guards the count and the idle
// list, and is never held across a wait. The timer belongs to the accept
// loop's strand; others reach it by posting there.
struct Gate : std::enable_shared_from_this<Gate> {
  Gate(asio::strand<asio::any_io_executor> strand_, std::size_t cap_, std::shared_ptr<Stats> stats_)
      : strand(strand_), cap(cap_), wake(strand_), trim_timer(strand_), stats(std::move(stats_)) {}
  asio::strand<asio::any_io_executor> strand;
  std::size_t cap;
  std::mutex lock;
  std::size_t open = 0;
  std::list<std::weak_ptr<Connection>> idle;   // oldest first
  std::list<std::weak_ptr<Connection>> heads;  // by the start of their head, oldest first
  const Connection* newest = nullptr;          // the one accepted last: never evicted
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
  // A connection that held `held` bytes at most has closed.
  void closed(std::size_t held) {
    bool trim = false;
    {
      std::lock_guard guard(lock);
      --open;
      if (stats) stats->open = open;
      freed += held;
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
  Connection(tcp::socket socket, asio::any_io_executor executor_, const Limits& limits_, Gate& gate_)
      : stream(std::move(socket)), executor(std::move(executor_)), limits(limits_), gate(gate_),
        buffer(limits_.header_bytes), idle_deadline(executor) {}

  beast::tcp_stream stream;
  asio::any_io_executor executor;  // the connection's strand
  const Limits& limits;
  Gate& gate;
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
  // Waiting for the first byte of a request, none read yet (on the strand).
  bool waiting = false;
  bool idle_expired = false;
  char peeked = 0;  // where that wait peeks at the first byte
  // The idle deadline: one timer for the connection's life, armed when it
  // first waits and re-armed only when it fires, not at every request (see
  // `watch_idle`). On the strand.
  asio::steady_timer idle_deadline;
  bool idle_watched = false;
  std::chrono::steady_clock::time_point idle_since;
  // This connection's entry of the gate's idle list, moved in and out of
  // it (never made anew per request). Under the gate's lock.
  std::list<std::weak_ptr<Connection>> idle_entry;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> idle_at;
  // The same for the list of unfinished heads; `head_turn` names the head
  // being read (under the gate's lock), `reading_head` says whether one is
  // (on the strand).
  std::list<std::weak_ptr<Connection>> head_entry;
  std::optional<std::list<std::weak_ptr<Connection>>::iterator> head_at;
  std::uint64_t head_turn = 0;
  bool reading_head = false;
  // The most this connection's buffers have held, and the bodies it read,
  // for the trim at its close.
  std::size_t held = 0;
  std::size_t body_held = 0;

  void mark_idle() {
    std::lock_guard guard(gate.lock);
    if (idle_at) return;
    if (idle_entry.empty()) idle_entry.push_back(weak_from_this());
    idle_at = idle_entry.begin();
    gate.idle.splice(gate.idle.end(), idle_entry, *idle_at);
  }
  void mark_busy() {
    std::lock_guard guard(gate.lock);
    if (!idle_at) return;
    idle_entry.splice(idle_entry.end(), gate.idle, *idle_at);
    idle_at.reset();
  }
  // The head of a request has begun and is not whole yet: this connection
  // may be closed to make room, after the idle ones.
  std::uint64_t head_begun() {
    std::lock_guard guard(gate.lock);
    reading_head = true;
    if (!head_at) {
      if (head_entry.empty()) head_entry.push_back(weak_from_this());
      head_at = head_entry.begin();
      gate.heads.splice(gate.heads.end(), head_entry, *head_at);
    }
    return ++head_turn;
  }
  void head_ended() {
    std::lock_guard guard(gate.lock);
    reading_head = false;
    if (!head_at) return;
    head_entry.splice(head_entry.end(), gate.heads, *head_at);
    head_at.reset();
  }
  void note_held() { held = std::max(held, buffer.capacity()); }
  void count_deadline(const error_code& ec) {
    if (ec == beast::error::timeout && gate.stats) gate.stats->deadline_drops++;
  }
};

// Room for a connection that waits to be accepted: the oldest idle one is
// closed, else the one whose unfinished head began first, unless it is the
// one accepted last. The close runs on the connection's own strand and
// happens only while it is still in the state it was chosen in: an idle
// one with no byte in its socket (a request that has begun to arrive is
// not idle), or one still reading the same head. A peer that holds a
// connection with a head it never ends thus makes room for the newcomer,
// where it once kept every new client out until its deadline.
void Gate::evict_for_newcomer() {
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
        std::lock_guard guard(oldest->gate.lock);
        now_reading = oldest->reading_head ? oldest->head_turn : 0;
      }
      if (now_reading != head_turn) return;
      error_code ec;
      oldest->stream.socket().close(ec);
      if (oldest->gate.stats) oldest->gate.stats->evicted_heads++;
    });
    return;
  }
  asio::post(oldest->executor, [oldest] {
    error_code ec;
    if (!oldest->waiting || oldest->stream.socket().available(ec) > 0 || ec) return;
    oldest->stream.socket().close(ec);
    if (oldest->gate.stats) oldest->gate.stats->evicted++;
  });
}

// Whether the buffer, at the start of a request, begins with a whole request
// line that has no version after its target ("GET / " then the line's
// end). The parser waits for the eight bytes of a version even once the
// line has ended, and such a request was held until its deadline; any other
// malformed line the parser refuses itself. (It takes the request line as
// soon as the line is whole, before the rest of the head.)
bool lacks_version(const beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = bytes.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = line.rfind(' ');
  if (line.empty() || space == std::string_view::npos) return false;
  const std::string_view version = line.substr(space + 1);
  return version.size() != 8 || !version.starts_with("HTTP/");
}

// Feeds the buffered bytes to the parser until `done` holds or they run
// out: an error, success, or none when more bytes are needed. The parser
// runs inside the connection's coroutine, so that whatever it throws ends
// this connection only.
template <class Done>
std::optional<error_code> feed(Connection& c, Done done) {
  Parser& parser = *c.parser;
  // Until the parser has taken the request line, the buffer starts with it.
  if (c.consumed == c.request_begin && lacks_version(c.buffer)) return error_code(http::error::bad_version);
  while (c.buffer.size() > 0) {
    error_code ec;
    std::size_t used = 0;
    try {
      used = parser.put(c.buffer.data(), ec);
    } catch (const std::exception&) {
      ec = http::error::bad_field;
    }
    c.buffer.consume(used);
    c.consumed += used;
    if (ec && ec != http::error::need_more) return ec;
    if (done()) return error_code{};
    if (ec || used == 0) break;
  }
  return std::nullopt;
}

// Feeds the buffered bytes to the parser and reads more until `done` holds;
// `pace()` runs before each read (to set its deadline).
template <class Done, class Pace>
asio::awaitable<error_code> read_until(Connection& c, Done done, Pace pace) {
  Parser& parser = *c.parser;
  for (;;) {
    if (auto fed = feed(c, done)) co_return *fed;
    pace();
    if (c.buffer.size() >= c.buffer.max_size()) co_return http::error::header_limit;
    auto room = c.buffer.prepare(std::min(kReadChunkBytes, c.buffer.max_size() - c.buffer.size()));
    auto reading = c.stream.async_read_some(room, use_tuple);
    auto [err, n] = co_await std::move(reading);
    if (err == asio::error::eof) {
      // A close before any byte of a message is the peer's own close, not a
      // partial message; the parser wants at least one byte before an eof.
      if (!parser.got_some()) co_return err;
      error_code ec;
      parser.put_eof(ec);
      if (!ec && done()) co_return error_code{};
      co_return ec ? ec : err;
    }
    if (err) co_return err;
    c.buffer.commit(n);
    c.note_held();
  }
}

int refusal_for(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// The peer or the clock ended the exchange, as opposed to bytes the parser
// refused.
bool is_transport_error(const error_code& ec) {
  return ec == beast::error::timeout || ec.category() == asio::error::get_system_category() ||
         ec.category() == asio::error::get_misc_category() || ec == http::error::partial_message;
}

// Writes all of `data`, each write under the write deadline, so that a peer
// that stops reading is dropped.
template <class Buffers>
asio::awaitable<error_code> write_all(Connection& c, const Buffers& data) {
  beast::buffers_suffix<Buffers> rest(data);
  while (beast::buffer_bytes(rest) > 0) {
    c.stream.expires_after(c.limits.write_timeout);
    auto writing = c.stream.async_write_some(rest, use_tuple);
    auto [err, n] = co_await std::move(writing);
    if (err) {
      c.count_deadline(err);
      co_return err;
    }
    rest.consume(n);
  }
  co_return error_code{};
}

// Writes a serializer out piece by piece, each piece under the write
// deadline, so that a peer that stops reading is dropped.
template <class Serializer>
asio::awaitable<error_code> write_message(Connection& c, Serializer& sr, bool header_only) {
  sr.split(header_only);
  while (header_only ? !sr.is_header_done() : !sr.is_done()) {
    c.stream.expires_after(c.limits.write_timeout);
    auto writing = http::async_write_some(c.stream, sr, use_tuple);
    auto [err, n] = co_await std::move(writing);
    if (err) {
      c.count_deadline(err);
      co_return err;
    }
  }
  co_return error_code{};
}

using velk_core::ascii::iequals;
using velk_core::ascii::trim_blanks;

// Fields the HTTP library sets itself on an answer written whole.
bool library_field(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

// Whether an answer of `status` has a body at all (never 1xx, 204, 304).
bool carries_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Writes into `out` the head of an answer whose body, `length` bytes, is
// whole in memory, byte for byte as the HTTP library writes it, when that
// head is a plain one: HTTP/1.0 or 1.1, a status of three digits that
// carries a body, each header name once, none of the fields the library
// manages. False for every other answer, which the library writes.
bool plain_head(std::string& out, const Response& res, unsigned version, bool keep_alive, std::size_t length) {
  if (version != 10 && version != 11) return false;
  if (!carries_body(res.status) || res.status > 999) return false;
  const Headers& headers = res.headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes || library_field(name)) return false;
    // The library keeps the fields of one name together.
    for (std::size_t j = 0; j < i; ++j) {
      if (iequals(headers[j].first, name)) return false;
    }
  }
  using namespace std::string_view_literals;
  out.clear();
  out += version == 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
  out += static_cast<char>('0' + res.status / 100);
  out += static_cast<char>('0' + res.status / 10 % 10);
  out += static_cast<char>('0' + res.status % 10);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n"sv;
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": "sv;
    out += trim_blanks(value);
    out += "\r\n"sv;
  }
  if (version == 11 && !keep_alive) out += "Connection: close\r\n"sv;
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n"sv;
  out += "Content-Length: "sv;
  std::array<char, std::numeric_limits<std::size_t>::digits10 + 1> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), length);
  (void)ec;
  out.append(digits.data(), end);
  out += "\r\n\r\n"sv;
  return true;
}

// The head of any other answer whose body is whole in memory, as the HTTP
// library writes it: its own framing fields, and a length unless the status
// carries no body.
void library_head(std::string& out, const Response& res, unsigned version, bool keep_alive, std::size_t length) {
  http::response<http::empty_body> head{static_cast<http::status>(res.status), version};
  for (const auto& [k, v] : res.headers) head.insert(k, v);
  head.keep_alive(keep_alive);
  head.prepare_payload();
  if (carries_body(res.status)) head.content_length(length);
  std::ostringstream text;
  text << head.base();
  out = std::move(text).str();
}

// Sends `head` and `body`, at most `kWriteBytes` a system call (the head
// going with the body's first piece). What the socket takes at once goes
// without a wait (a usual answer to a reading peer, all of it); the rest
// follows as the peer reads, each write under the write deadline.
//
// One write of a whole large body would put more in the socket than the
// peer's window takes: the peer's receive buffer fills, it announces a
// zero window, and the rest goes out from the peer's own acknowledgements
// (on loopback, on the peer's processor); the peer's buffer then never
// grows. Pieces let the peer read while they arrive.
asio::awaitable<error_code> send_whole(Connection& c, std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    const std::string_view head_piece = head.substr(0, kWriteBytes);
    const std::string_view body_piece = body.substr(0, kWriteBytes - head_piece.size());
    const std::array<asio::const_buffer, 2> parts = {asio::buffer(head_piece), asio::buffer(body_piece)};
    error_code ec;
    std::size_t sent = c.stream.socket().write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto writing = write_all(c, parts);
      error_code err = co_await std::move(writing);
      if (err) co_return err;
      sent = head_piece.size() + body_piece.size();
    } else if (ec) {
      co_return ec;
    }
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(sent - from_head);
  }
  co_return error_code{};
}

// After an answer that leaves a body unread: stop sending, then drop what
// the client still sends for a moment, so that closing does not reset the
// connection before the client has read the answer.
asio::awaitable<void> linger(Connection& c) {
  error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(c.limits.linger_timeout);
  std::size_t dropped = 0;
  char sink[kReadChunkBytes];
  while (dropped < c.limits.linger_bytes) {
    auto reading = c.stream.async_read_some(asio::buffer(sink), use_tuple);
    auto [err, n] = co_await std::move(reading);
    if (err) break;
    dropped += n;
  }
}

// A bare answer of the server itself, after which the connection closes.
asio::awaitable<void> refuse(Connection& c, int status, unsigned version) {
  http::response<http::empty_body> out{static_cast<http::status>(status), version};
  out.keep_alive(false);
  out.content_length(0);
  http::response_serializer<http::empty_body> sr{out};
  auto writing = write_message(c, sr, false);
  error_code err = co_await std::move(writing);
  if (!err) co_await linger(c);
}

// Takes the head out of the parser; the body comes later, from the source.
Request to_request(const Parser& parser, const std::string& peer_ip, std::uint16_t peer_port) {
  const auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.peer_ip = peer_ip;
  r.peer_port = peer_port;
  return r;
}

// Reads the body of the connection's current request, once.
asio::awaitable<std::optional<int>> read_body(std::shared_ptr<Connection> c, std::uint64_t turn, std::size_t limit,
                                              std::string& out) {
  if (c->turn != turn || !c->parser) co_return 500;
  Parser& parser = *c->parser;
  if (!parser.is_done()) {
    if (c->expects_continue && c->buffer.size() == 0) {
      c->expects_continue = false;
      auto writing = write_all(*c, asio::buffer(kContinue));
      error_code werr = co_await std::move(writing);
      if (werr) {
        c->body_failed = true;
        co_return 400;
      }
    }
    parser.body_limit(limit);
    // The trailer block shares the header limit with the header block.
    c->buffer.max_size(std::max(kMinBodyBufferBytes, c->limits.header_bytes - std::min(c->head_bytes, c->limits.header_bytes)));
    // The whole body has its deadline, and after a grace it must arrive at
    // a minimum rate: a peer that trickles a byte now and then would
    // otherwise hold its connection for the whole deadline.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + c->limits.body_timeout;
    const std::size_t consumed_before = c->consumed;
    const auto pace = [&c, started, deadline, consumed_before] {
      auto by = deadline;
      if (const std::size_t rate = c->limits.body_min_bytes_per_second; rate > 0) {
        const std::size_t received = c->consumed - consumed_before + c->buffer.size();
        const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(rate)));
        by = std::min(by, started + c->limits.body_rate_grace + earned);
      }
      c->stream.expires_at(by);
    };
    auto reading = read_until(*c, [&parser] { return parser.is_done(); }, pace);
    error_code err = co_await std::move(reading);
    c->stream.expires_never();
    c->buffer.max_size(c->limits.header_bytes);
    if (err) {
      c->count_deadline(err);
      // Refused bytes leave the parser unfinished; a broken transport also
      // rules out writing more than the answer.
      if (is_transport_error(err)) c->body_failed = true;
      co_return refusal_for(err);
    }
  }
  out = std::move(parser.get().body());
  c->body_held += out.capacity();
  co_return std::nullopt;
}

bool two_hosts(const Parser& parser) {
  const auto& msg = parser.get();
  return msg.count(http::field::host) > 1;
}

// The refusal a request's Transfer-Encoding calls for, or 0 when its body
// can be read. A final coding other than "chunked" leaves no length this
// server can read: taken as bodiless, its body would be read as the next
// request, and a proxy in front that reads the body otherwise would
// disagree on where the requests part, so it is refused with 400 and the
// connection closed, as HTTP/1.1 asks. "chunked" applied twice is malformed
// (400). A final "chunked" over codings the server does not decode (gzip,
// or any other) is well framed but not implemented: 501, and the
// connection closed too, since the body stays unread. All Transfer-Encoding
// fields count, as one list; empty list items are allowed and skipped.
int framing_refusal(const Parser& parser) {
  const auto& msg = parser.get();
  if (msg.find(http::field::transfer_encoding) == msg.end()) return 0;
  int codings = 0;
  int chunked = 0;
  bool last_is_chunked = false;
  const auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    for (;;) {
      const auto comma = list.find(',');
      const std::string_view item = trim_blanks(list.substr(0, comma));
      if (!item.empty()) {
        ++codings;
        last_is_chunked = iequals(item, "chunked");
        if (last_is_chunked) ++chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!last_is_chunked || chunked > 1) return 400;
  // Only the chunked coding is decoded here.
  return codings == 1 ? 0 : 501;
}

// Keeps the idle deadline of a connection: when the timer fires, a wait
// that has lasted the whole idle time-out is ended; else the timer is set
// again for the end of the current wait (or a whole time-out from now,
// when none runs). So a connection serving requests back to back sets its
// timer about once per time-out rather than once per request. The timer
// holds the connection until the connection's task cancels it.
void watch_idle(const std::shared_ptr<Connection>& c, std::chrono::steady_clock::time_point at) {
  c->idle_watched = true;
  c->idle_deadline.expires_at(at);
  c->idle_deadline.async_wait([c](const error_code& ec) {
    // Cancelled, or fired just as the connection ended (its socket closed).
    if (ec || !c->stream.socket().is_open()) {
      c->idle_watched = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (c->waiting && now - c->idle_since >= c->limits.idle_timeout) {
      c->idle_watched = false;
      c->idle_expired = true;
      error_code ignored;
      c->stream.socket().cancel(ignored);
      return;
    }
    watch_idle(c, (c->waiting ? c->idle_since : now) + c->limits.idle_timeout);
  });
}

// Waits, under the idle deadline, until the connection's socket has bytes
// (or its peer closes), reading none of them.
asio::awaitable<error_code> wait_for_request(const std::shared_ptr<Connection>& c) {
  c->idle_since = std::chrono::steady_clock::now();
  c->idle_expired = false;
  // A timer left from an earlier wait fires no later than this wait's end.
  if (!c->idle_watched) watch_idle(c, c->idle_since + c->limits.idle_timeout);
  c->waiting = true;
  c->mark_idle();
  // A peek rather than a wait for readiness: the byte stays in the socket
  // all the same, and a wait would have the system's readiness watch set
  // anew (a system call) each time.
  auto waiting = c->stream.socket().async_receive(asio::buffer(&c->peeked, 1), tcp::socket::message_peek, use_tuple);
  auto [err, peeked] = co_await std::move(waiting);
  (void)peeked;
  c->waiting = false;
  c->mark_busy();
  if (c->idle_expired) {
    if (c->gate.stats) c->gate.stats->deadline_drops++;
    co_return beast::error::timeout;
  }
  if (err) co_return err;
  if (!c->stream.socket().is_open()) co_return asio::error::bad_descriptor;
  co_return error_code{};
}

// Takes what the socket holds, without a wait (the socket does not
// block): once it is readable, usually the whole head of the next request,
// read with no deadline to set and no task to resume. Nothing on an error
// or when no byte is there after all; the awaited read that follows then
// meets the same state.
void take_ready_bytes(Connection& c) {
  auto room = c.buffer.prepare(std::min(kReadChunkBytes, c.buffer.max_size() - c.buffer.size()));
  error_code ec;
  const std::size_t n = c.stream.socket().read_some(room, ec);
  if (!ec) c.buffer.commit(n);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<const App> app) {
  error_code ec;
  const tcp::endpoint peer = c->stream.socket().remote_endpoint(ec);
  const std::string peer_ip = peer.address().to_string();
  // Answers go out at once when the socket takes them (see `send_whole`).
  c->stream.socket().non_blocking(true, ec);
  c->head.reserve(kHeadBytes);
  for (;;) {
    c->parser.emplace();
    c->request_begin = c->consumed;
    Parser& parser = *c->parser;
    parser.header_limit(static_cast<std::uint32_t>(c->limits.header_bytes));
    // The route's own limit is applied once the start line is known; the
    // parser's default would refuse a large declared length while reading
    // the header.
    parser.body_limit(boost::none);
    c->buffer.max_size(c->limits.header_bytes);

    if (c->buffer.size() == 0) {
      // Between requests the connection is idle: closed first when room is
      // needed for a new one. It waits for bytes without reading them, so
      // that an eviction decided meanwhile can see whether a request has
      // begun to arrive.
      // What one request needed the buffer to grow to is not kept while
      // the connection waits for the next.
      if (c->buffer.capacity() > kKeptBufferBytes) c->buffer.shrink_to_fit();
      auto waiting = wait_for_request(c);
      const error_code werr = co_await std::move(waiting);
      if (werr) co_return;
      take_ready_bytes(*c);
    }
    const std::size_t before = c->consumed;
    const auto head_done = [&parser] { return parser.is_header_done(); };
    // Usually the whole head came with the first bytes.
    std::optional<error_code> fed = feed(*c, head_done);
    if (!fed) {
      // The whole head has its deadline, and after a grace it must arrive
      // at a minimum rate; meanwhile a newcomer at the cap may close it.
      const auto started = std::chrono::steady_clock::now();
      const auto deadline = started + c->limits.head_timeout;
      const auto pace = [&c, started, deadline, before] {
        auto by = deadline;
        if (const std::size_t rate = c->limits.head_min_bytes_per_second; rate > 0) {
          const std::size_t received = c->consumed - before + c->buffer.size();
          const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(rate)));
          by = std::min(by, started + c->limits.head_rate_grace + earned);
        }
        c->stream.expires_at(by);
      };
      c->head_begun();
      auto head_read = read_until(*c, head_done, pace);
      fed = co_await std::move(head_read);
      c->head_ended();
    }
    const error_code herr = *fed;
    if (herr) {
      c->count_deadline(herr);
      if (is_transport_error(herr)) co_return;
      support::log::debug(kLog, "request refused", {{"error", herr.message()}});
      co_await refuse(*c, refusal_for(herr), 11);
      co_return;
    }
    c->head_bytes = c->consumed - before;

    const auto& head = parser.get();
    const unsigned version = head.version();
    if (two_hosts(parser)) {
      co_await refuse(*c, 400, version);
      co_return;
    }
    if (const int refusal = framing_refusal(parser)) {
      co_await refuse(*c, refusal, version);
      co_return;
    }
    c->expects_continue = false;
    if (auto expect = head.find(http::field::expect); expect != head.end()) {
      if (!beast::iequals(expect->value(), "100-continue")) {
        co_await refuse(*c, 417, version);
        co_return;
      }
      c->expects_continue = true;
    }

    Request request = to_request(parser, peer_ip, peer.port());
    if (!parser.is_done()) {
      const std::size_t limit = app->body_limit(request.method, request.path);
      // A route that takes no body: refused from the head, whatever the
      // length, before a byte is read and with no "100 Continue".
      if (limit == 0) {
        co_await refuse(*c, 413, version);
        co_return;
      }
      if (parser.content_length() && *parser.content_length() > limit) {
        request.body_too_large = true;
      } else {
        const std::uint64_t turn = ++c->turn;
        request.body_source = [c, turn, limit](std::string& body) { return read_body(c, turn, limit, body); };
      }
    }
    c->body_failed = false;
    const bool head_only = head.method() == http::verb::head;
    bool keep_alive = head.keep_alive();

    c->stream.expires_never();
    Response res;
    bool handler_failed = false;
    try {
      auto handling = app->handle(request);
      res = co_await std::move(handling);
    } catch (const std::exception& e) {
      handler_failed = true;
      support::log::error(kLog, "handler failed", {{"error", e.what()}});
    } catch (...) {
      handler_failed = true;
      support::log::error(kLog, "handler failed");
    }
    if (handler_failed) res = status_only(500);
    ++c->turn;  // the body source of this request is spent
    // A body left unread (or broken off) cannot be skipped over safely: the
    // connection ends after this answer.
    const bool body_unread = !parser.is_done() || c->body_failed;
    if (body_unread) keep_alive = false;

    error_code werr;
    if (res.stream && !head_only) {
      http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
      for (const auto& [k, v] : res.headers) out.insert(k, v);
      out.chunked(true);
      out.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> sr{out};
      auto wh = write_message(*c, sr, true);
      werr = co_await std::move(wh);
      while (!werr) {
        auto next_piece = res.stream();
        std::optional<std::string> piece = co_await std::move(next_piece);
        if (!piece) break;
        if (piece->empty()) continue;
        c->stream.expires_after(c->limits.write_timeout);
        auto wc = asio::async_write(c->stream, http::make_chunk(asio::buffer(*piece)), use_tuple);
        auto [cerr, cn] = co_await std::move(wc);
        werr = cerr;
      }
      if (!werr) {
        c->stream.expires_after(c->limits.write_timeout);
        auto wl = asio::async_write(c->stream, http::make_chunk_last(), use_tuple);
        auto [lerr, ln] = co_await std::move(wl);
        werr = lerr;
      }
      c->count_deadline(werr);
    } else {
      const std::string_view body = res.payload();
      if (!plain_head(c->head, res, version, keep_alive, body.size())) {
        library_head(c->head, res, version, keep_alive, body.size());
      }
      auto w = send_whole(*c, c->head, head_only || !carries_body(res.status) ? std::string_view() : body);
      werr = co_await std::move(w);
    }
    // What a large request took is freed with it.
    if (const std::size_t used = 2 * c->head_bytes + c->body_held; used >= kReadChunkBytes) {
      c->body_held = 0;
      c->gate.released(used);
    }
    if (werr) co_return;
    if (!keep_alive) {
      if (body_unread && !c->body_failed) co_await linger(*c);
      break;
    }
  }
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// One connection's task: whatever happens inside ends here.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const App> app, std::shared_ptr<Gate> gate,
                              std::shared_ptr<const Limits> limits) {
  auto executor = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(std::move(socket), executor, *limits, *gate);
  {
    std::lock_guard guard(gate->lock);
    gate->newest = c.get();
  }
  try {
    auto serving = serve_connection(c, std::move(app));
    co_await std::move(serving);
  } catch (const std::exception& e) {
    support::log::warn(kLog, "connection ended by a failure", {{"error", e.what()}});
  } catch (...) {
    support::log::warn(kLog, "connection ended by a failure");
  }
  c->mark_busy();
  c->head_ended();
  c->idle_deadline.cancel();  // lets the connection go
  {
    std::lock_guard guard(gate->lock);
    if (gate->newest == c.get()) gate->newest = nullptr;
  }
  error_code ignored;
  c->stream.socket().close(ignored);
  c->parser.reset();
  c->note_held();
  // The head in the parser took about as much as the buffer that held it.
  gate->closed(2 * c->held + c->body_held);
}

asio::awaitable<void> pause_accepting(Gate& gate, std::chrono::milliseconds at_most) {
  gate.wake.expires_after(at_most);
  auto waiting = gate.wake.async_wait(use_tuple);
  auto [err] = co_await std::move(waiting);
  (void)err;
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const App> app,
                                  std::shared_ptr<Gate> gate, std::shared_ptr<const Limits> limits) {
  for (;;) {
    if (gate->full()) {
      // Full: room is made only for a connection that waits for it, by an
      // idle one; else the loop waits until one closes.
      auto pending = acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
      auto [werr] = co_await std::move(pending);
      if (werr == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (!gate->full()) continue;
      gate->evict_for_newcomer();
      co_await pause_accepting(*gate, limits->accept_backoff);
      continue;
    }
    auto accepting = acceptor->async_accept(use_tuple);
    auto [err, socket] = co_await std::move(accepting);
    if (err) {
      if (err == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (err == asio::error::no_descriptors || err.value() == ENFILE || err == asio::error::no_buffer_space ||
          err == asio::error::no_memory) {
        // The pending connection stays in the backlog and the listener stays
        // readable: retrying at once would spin. Room is made, then a pause.
        if (gate->stats) gate->stats->accept_failures++;
        gate->evict_for_newcomer();
        co_await pause_accepting(*gate, limits->accept_backoff);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), err);
    gate->opened();
    // Each connection on a strand of its own: the server may run on
    // several threads.
    auto strand = asio::make_strand(acceptor->get_executor());
    auto task = session(std::move(socket), app, gate, limits);
    asio::co_spawn(strand, std::move(task), [](std::exception_ptr failure) {
      if (failure) support::log::error(kLog, "connection task failed");
    });
  }
}

}  // namespace

velk_core::Result<Bound, std::string> serve(asio::io_context& io, const std::string& address, std::uint16_t port,
                                             std::shared_ptr<const App> app, Options options) {
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return velk_core::err("bad listen address");
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  tcp::endpoint endpoint(addr, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return velk_core::err(ec.message());
  Bound bound{address, acceptor->local_endpoint().port()};
  auto limits = std::make_shared<const Limits>(options.limits);
  const std::size_t cap = limits->max_connections ? limits->max_connections : default_max_connections();
  auto gate = std::make_shared<Gate>(asio::make_strand(io.get_executor()), cap, std::move(options.stats));
  auto strand = gate->strand;
  auto task = accept_loop(acceptor, std::move(app), std::move(gate), std::move(limits));
  asio::co_spawn(strand, std::move(task), [](std::exception_ptr failure) {
    if (failure) support::log::error(kLog, "local server stopped: accept loop failed");
  });
  return bound;
}

}  // namespace velk::web
