// The server's wire: waiting for a request under the idle deadline,
// reading its bytes into its parser, writing answers under the write
// deadline, whole answers sent in pieces, and the linger after an answer
// that leaves a body unread. Seen only by the server's own files.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "src/web/connections.hpp"
#include "src/web/message.hpp"

namespace velk::web::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;
using connections::Connection;
using connections::Parser;
using connections::use_tuple;

// One read from a socket at most.
inline constexpr std::size_t kReadChunkBytes = 16 * 1024;
// HTTP/1.0 and HTTP/1.1, as the HTTP library numbers versions.
inline constexpr unsigned kHttp10 = 10;
inline constexpr unsigned kHttp11 = 11;

// Whether the buffer, at the start of a request, begins with a whole request
// line that has no version after its target ("GET / " then the line's
// end). The parser waits for the eight bytes of a version even once the
// line has ended, and such a request was held until its deadline; any other
// malformed line the parser refuses itself. (It takes the request line as
// soon as the line is whole, before the rest of the head.)
bool lacks_version(const beast::flat_buffer& buffer);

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
// `pace()` runs before each read, once the buffer has its room for it (to
// set the read's deadline and charge what the buffer holds): an error it
// gives ends the reading.
template <class Done, class Pace>
asio::awaitable<error_code> read_until(Connection& c, Done done, Pace pace) {
  Parser& parser = *c.parser;
  for (;;) {
    if (auto fed = feed(c, done)) co_return *fed;
    if (c.buffer.size() >= c.buffer.max_size()) co_return http::error::header_limit;
    auto room = c.buffer.prepare(std::min(kReadChunkBytes, c.buffer.max_size() - c.buffer.size()));
    if (const error_code stop = pace()) co_return stop;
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

int refusal_for(const error_code& ec);

// The peer or the clock ended the exchange, as opposed to bytes the parser
// refused.
bool is_transport_error(const error_code& ec);

// Writes all of `data`, each write under the write deadline, so that a peer
// that stops reading is dropped. The buffer sequence is taken by value: the
// task starts only when awaited, after a temporary one (a single buffer
// made in the call) has gone.
template <class Buffers>
asio::awaitable<error_code> write_all(Connection& c, Buffers data) {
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

// Writes the answer for a request of `version` (HEAD when `head_only`):
// a streamed one in chunks as its pieces come, any other whole from
// memory (see `send_whole`), each write under the write deadline. `res`
// must outlive the wait.
asio::awaitable<error_code> write_answer(Connection& c, Response& res, unsigned version, bool keep_alive,
                                         bool head_only);

// After an answer that leaves a body unread: stop sending, then drop what
// the client still sends for a moment, so that closing does not reset the
// connection before the client has read the answer.
asio::awaitable<void> linger(Connection& c);

// Between requests the connection is idle: closed first when room is
// needed for a new one. Waits, under the idle deadline, until the
// connection's socket has bytes (or its peer closes), and takes them into
// the buffer: the wait is the read, so that the bytes that end it need no
// call of their own.
asio::awaitable<error_code> wait_for_request(const std::shared_ptr<Connection>& c);

}  // namespace velk::web::wire
