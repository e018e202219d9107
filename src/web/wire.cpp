#include "src/web/wire.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>

#include <boost/asio/write.hpp>

#include "core/ascii.hpp"

namespace velk::web::wire {

using tcp = asio::ip::tcp;

namespace {

// The longest header name or value the HTTP library writes (its offsets
// are 16 bits, and count the ": " or "\r\n" that follows).
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;
// A connection's read buffer above this is given back when it waits idle.
constexpr std::size_t kKeptBufferBytes = 2 * kReadChunkBytes;
// A fresh connection's first room: a usual request's head, so that one that
// never sends holds little. A larger head grows the buffer as it comes.
constexpr std::size_t kFirstRoomBytes = 4 * 1024;
// One write to a socket at most (see `send_whole`).
constexpr std::size_t kWriteBytes = 64 * 1024;
// A version at the end of a request line: "HTTP/" and three more bytes.
constexpr std::size_t kVersionBytes = std::string_view("HTTP/1.1").size();
// The statuses a plain head writes, as three digits.
constexpr int kLargestThreeDigitStatus = 999;

using velk_core::ascii::iequals;
using velk_core::ascii::is_blank;
using velk_core::ascii::trim_blanks;

// Fields the HTTP library sets itself on an answer written whole.
bool library_field(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

// A header value as the library writes it, without its outer blanks; most
// have none, and are taken as they are.
std::string_view field_value(std::string_view value) {
  if (value.empty() || (!is_blank(value.front()) && !is_blank(value.back()))) return value;
  return trim_blanks(value);
}

// Whether an answer of `status` has a body at all (never 1xx, 204, 304).
bool carries_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Writes into `out` the head of an answer whose body, `length` bytes, is
// whole in memory, byte for byte as the HTTP library writes it, when that
// head is a plain one: HTTP/1.0 or 1.1, a status of three digits that
// carries a body, each header name once, none of the fields the library
// manages. False for every other answer, which the library writes.
bool plain_head(std::string& out, const Response& res, unsigned version, bool keep_alive, std::size_t length) {
  if (version != kHttp10 && version != kHttp11) return false;
  if (!carries_body(res.status) || res.status > kLargestThreeDigitStatus) return false;
  const Headers& headers = res.headers;
  // The name lengths met so far (modulo 64): a name whose length is new
  // cannot repeat an earlier one, which spares most of the comparisons.
  std::uint64_t lengths = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes || library_field(name)) return false;
    const std::uint64_t bit = std::uint64_t{1} << (name.size() % 64);
    if ((lengths & bit) != 0) {
      // The library keeps the fields of one name together.
      for (std::size_t j = 0; j < i; ++j) {
        if (iequals(headers[j].first, name)) return false;
      }
    }
    lengths |= bit;
  }
  using namespace std::string_view_literals;
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
  std::string_view connection;
  if (version == kHttp11 && !keep_alive) connection = "Connection: close\r\n"sv;
  if (version == kHttp10 && keep_alive) connection = "Connection: keep-alive\r\n"sv;
  std::array<char, std::numeric_limits<std::size_t>::digits10 + 1> digits{};
  const auto [digits_end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), length);
  (void)ec;
  const std::string_view length_text(digits.data(), static_cast<std::size_t>(digits_end - digits.data()));
  constexpr std::string_view kStatusLine = "HTTP/1.1 200 \r\n";
  constexpr std::string_view kLength = "Content-Length: \r\n\r\n";
  // Sized once, then copied piece by piece: the head is written on every
  // answer, and growing it append by append cost more than its bytes.
  std::size_t size = kStatusLine.size() + reason.size() + connection.size() + kLength.size() + length_text.size();
  for (const auto& [name, value] : headers) size += name.size() + field_value(value).size() + 4;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    if (piece.empty()) return;
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put(version == kHttp11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  *at++ = static_cast<char>('0' + res.status / 100);
  *at++ = static_cast<char>('0' + res.status / 10 % 10);
  *at++ = static_cast<char>('0' + res.status % 10);
  *at++ = ' ';
  put(reason);
  put("\r\n"sv);
  for (const auto& [name, value] : headers) {
    put(name);
    put(": "sv);
    put(field_value(value));
    put("\r\n"sv);
  }
  put(connection);
  put("Content-Length: "sv);
  put(length_text);
  put("\r\n\r\n"sv);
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

// Sends what the socket takes at once of `head`, then of `body` from
// `file` (the same bytes from its start), without copying the body; what
// is sent leaves `head` and `body`, and the rest goes as any other answer.
// The head goes with "more to come", so that it leaves with the body's
// first bytes.
void send_from_file(Connection& c, std::string_view& head, std::string_view& body, int file) {
  const int socket = c.stream.socket().native_handle();
  const std::size_t total = body.size();
  while (!head.empty()) {
    const ssize_t n = ::send(socket, head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.remove_prefix(static_cast<std::size_t>(n));
  }
  while (!body.empty()) {
    auto offset = static_cast<off_t>(total - body.size());
    const ssize_t n = ::sendfile(socket, file, &offset, std::min(body.size(), kWriteBytes));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    body.remove_prefix(static_cast<std::size_t>(n));
  }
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
asio::awaitable<error_code> send_whole(Connection& c, std::string_view head, std::string_view body, int file = -1) {
  if (file >= 0 && !body.empty()) send_from_file(c, head, body, file);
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

// A streamed answer: its head, then each piece as a chunk as it comes,
// then the last chunk.
asio::awaitable<error_code> write_streamed(Connection& c, Response& res, unsigned version, bool keep_alive) {
  http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
  for (const auto& [k, v] : res.headers) out.insert(k, v);
  out.chunked(true);
  out.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> sr{out};
  auto wh = write_message(c, sr, true);
  error_code werr = co_await std::move(wh);
  while (!werr) {
    auto next_piece = res.stream();
    std::optional<std::string> piece = co_await std::move(next_piece);
    if (!piece) break;
    if (piece->empty()) continue;
    c.stream.expires_after(c.limits.write_timeout);
    auto wc = asio::async_write(c.stream, http::make_chunk(asio::buffer(*piece)), use_tuple);
    auto [cerr, cn] = co_await std::move(wc);
    werr = cerr;
  }
  if (!werr) {
    c.stream.expires_after(c.limits.write_timeout);
    auto wl = asio::async_write(c.stream, http::make_chunk_last(), use_tuple);
    auto [lerr, ln] = co_await std::move(wl);
    werr = lerr;
  }
  c.count_deadline(werr);
  co_return werr;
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

}  // namespace

bool lacks_version(const beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto end = bytes.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = bytes.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = line.rfind(' ');
  if (line.empty() || space == std::string_view::npos) return false;
  const std::string_view version = line.substr(space + 1);
  return version.size() != kVersionBytes || !version.starts_with("HTTP/");
}

int refusal_for(const error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

bool is_transport_error(const error_code& ec) {
  return ec == beast::error::timeout || ec.category() == asio::error::get_system_category() ||
         ec.category() == asio::error::get_misc_category() || ec == http::error::partial_message;
}

asio::awaitable<error_code> write_answer(Connection& c, Response& res, unsigned version, bool keep_alive,
                                         bool head_only) {
  // No coroutine of its own: the caller awaits the writer's.
  if (res.stream && !head_only) return write_streamed(c, res, version, keep_alive);
  const std::string_view body = res.payload();
  if (!plain_head(c.head, res, version, keep_alive, body.size())) {
    library_head(c.head, res, version, keep_alive, body.size());
  }
  const int file = res.shared ? res.shared->file : -1;
  return send_whole(c, c.head, head_only || !carries_body(res.status) ? std::string_view() : body, file);
}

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

asio::awaitable<error_code> wait_for_request(const std::shared_ptr<Connection>& c) {
  // What one request needed the buffer to grow to is not kept while the
  // connection waits for the next.
  if (c->buffer.capacity() > kKeptBufferBytes) c->buffer.shrink_to_fit();
  c->idle_since = std::chrono::steady_clock::now();
  c->idle_expired = false;
  c->evicting = false;
  // A timer left from an earlier wait fires no later than this wait's end.
  if (!c->idle_watched) watch_idle(c, c->idle_since + c->limits.idle_timeout);
  c->waiting = true;
  c->mark_idle();
  // The idle deadline and an eviction end the wait by cancelling it; a
  // wait that got bytes all the same goes on with them, since a request
  // has begun.
  const std::size_t room_bytes = c->buffer.capacity() == 0 ? kFirstRoomBytes : kReadChunkBytes;
  auto room = c->buffer.prepare(std::min(room_bytes, c->buffer.max_size() - c->buffer.size()));
  c->note_held();
  auto reading = c->stream.socket().async_read_some(room, use_tuple);
  auto [err, got] = co_await std::move(reading);
  c->waiting = false;
  c->mark_busy();
  if (got == 0) {
    if (c->idle_expired) {
      if (c->table.stats) c->table.stats->deadline_drops++;
      co_return beast::error::timeout;
    }
    if (c->evicting) {
      if (c->table.stats) c->table.stats->evicted++;
      co_return asio::error::operation_aborted;
    }
    co_return err ? err : error_code(asio::error::eof);
  }
  if (!c->stream.socket().is_open()) co_return asio::error::bad_descriptor;
  c->buffer.commit(got);
  co_return error_code{};
}

}  // namespace velk::web::wire
