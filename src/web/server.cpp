// The server: the accept loop and each connection's exchange. The
// connections' state is in connections.hpp, the reading and writing of
// their bytes in wire.hpp.
#include "src/web/server.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/ascii.hpp"
#include "src/support/log.hpp"
#include "src/web/connections.hpp"
#include "src/web/wire.hpp"

namespace velk::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using connections::Connection;
using connections::default_max_connections;
using connections::Parser;
using connections::Table;
using connections::use_tuple;
using wire::feed;
using wire::is_transport_error;
using wire::kHttp11;
using wire::kReadChunkBytes;
using wire::linger;
using wire::read_until;
using wire::refusal_for;
using wire::wait_for_request;
using wire::write_all;
using wire::write_answer;
using wire::write_message;

constexpr std::string_view kLog = "velk::web::server";
// While the body is read, what the buffer may hold at least (a chunk-size
// line), whatever the header block took of the shared header limit.
constexpr std::size_t kMinBodyBufferBytes = 4 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A request's head is held twice: in the buffer it came in, and about as
// much again in the parser's fields.
constexpr std::size_t kHeadCopies = 2;
// A body refused for the body budget may come again this much later: the
// bodies that hold the budget are being read or served meanwhile.
constexpr int kOverBudgetRetryAfterSeconds = 2;

using velk_core::ascii::iequals;
using velk_core::ascii::trim_blanks;

// A bare answer of the server itself, after which the connection closes.
asio::awaitable<void> refuse(Connection& c, int status, unsigned version) {
  http::response<http::empty_body> out{static_cast<http::status>(status), version};
  out.keep_alive(false);
  out.content_length(0);
  http::response_serializer<http::empty_body> sr{out};
  auto writing = write_message(c, sr, false);
  error_code err = co_await std::move(writing);
  if (err) co_return;
  auto lingering = linger(c);
  co_await std::move(lingering);
}

// Takes the head out of the parser into `r` (fresh); the body comes later,
// from the source.
void take_head(const Connection& c, Request& r) {
  const auto& msg = c.parser->get();
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.peer_ip = c.peer_ip;
  r.peer_port = c.peer_port;
}

// Reads the rest of the current request's body into the parser, after a
// "100 Continue" when the peer waits for one. The whole body has its
// deadline; after a grace it must arrive at a minimum rate, since a peer
// that trickles a byte now and then would otherwise hold its connection
// for the whole deadline; and no read may wait longer than the idle
// time-out, since a body that stops has stopped whatever its earlier rate
// earned. `charge()` runs before each read: an error it gives ends the
// reading.
template <class Charge>
asio::awaitable<error_code> receive_body(Connection& c, std::size_t limit, Charge charge) {
  Parser& parser = *c.parser;
  if (c.expects_continue && c.buffer.size() == 0) {
    c.expects_continue = false;
    auto writing = write_all(c, asio::buffer(kContinue));
    error_code werr = co_await std::move(writing);
    if (werr) co_return werr;
  }
  parser.body_limit(limit);
  // The trailer block shares the header limit with the header block.
  c.buffer.max_size(std::max(kMinBodyBufferBytes, c.limits.header_bytes - std::min(c.head_bytes, c.limits.header_bytes)));
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + c.limits.body_timeout;
  const std::size_t consumed_before = c.consumed;
  const auto pace = [&c, &charge, started, deadline, consumed_before] {
    auto by = std::min(deadline, std::chrono::steady_clock::now() + c.limits.body_idle_timeout);
    if (const std::size_t rate = c.limits.body_min_bytes_per_second; rate > 0) {
      const std::size_t received = c.consumed - consumed_before + c.buffer.size();
      const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(rate)));
      by = std::min(by, started + c.limits.body_rate_grace + earned);
    }
    c.stream.expires_at(by);
    return charge();
  };
  auto reading = read_until(c, [&parser] { return parser.is_done(); }, pace);
  error_code err = co_await std::move(reading);
  c.stream.expires_never();
  c.buffer.max_size(c.limits.header_bytes);
  co_return err;
}

// Gives up what a body read that failed had taken.
void drop_partial_body(Connection& c) {
  std::string& partial = c.parser->get().body();
  c.body_held += partial.size();
  std::string().swap(partial);
  c.uncharge_body();
}

// Reads the body of the connection's current request, once, charging it
// to the body budget as it comes.
asio::awaitable<std::optional<int>> read_body(std::shared_ptr<Connection> c, std::uint64_t turn, std::size_t limit,
                                              std::string& out) {
  if (c->turn != turn || !c->parser) co_return 500;
  Parser& parser = *c->parser;
  if (!parser.is_done()) {
    // A chunked body has no length to make room for at once: it gets room
    // for the most its route takes, of which only what arrives is ever
    // touched. Grown as it came, it was copied at each step and could hold
    // twice its size.
    if (parser.chunked()) parser.get().body().reserve(limit);
    c->body_begun();
    const auto charge = [&c, &parser]() -> error_code {
      if (c->over_budget || !c->table.charge_body(*c, parser.get().body().size())) {
        c->over_budget = true;
        return asio::error::operation_aborted;
      }
      return {};
    };
    auto receiving = receive_body(*c, limit, charge);
    error_code err = co_await std::move(receiving);
    c->body_ended();
    if (c->over_budget) {
      // The connection is sound: the answer goes out, then it closes.
      if (c->table.stats) c->table.stats->bodies_over_budget++;
      drop_partial_body(*c);
      co_return 503;
    }
    if (err) {
      c->count_deadline(err);
      // Refused bytes leave the parser unfinished; a broken transport also
      // rules out writing more than the answer.
      if (is_transport_error(err)) c->body_failed = true;
      drop_partial_body(*c);
      co_return refusal_for(err);
    }
    // Whole: it stays charged while its request is served.
    c->table.charge_body(*c, parser.get().body().size());
  }
  out = std::move(parser.get().body());
  c->body_held += out.size();
  co_return std::nullopt;
}

// Reads and drops the small body of a request whose route takes none: it
// is emptied as it is parsed, so none of it stays.
asio::awaitable<error_code> drop_body(Connection& c) {
  Parser& parser = *c.parser;
  const auto emptied = [&parser] {
    parser.get().body().clear();
    return error_code{};
  };
  auto receiving = receive_body(c, c.limits.dropped_body_bytes, emptied);
  error_code err = co_await std::move(receiving);
  std::string().swap(parser.get().body());
  co_return err;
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

// Makes the connection ready for its next request: a fresh parser, the
// header limit on the buffer.
void begin_request(Connection& c) {
  c.parser.emplace();
  c.request_begin = c.consumed;
  Parser& parser = *c.parser;
  parser.header_limit(static_cast<std::uint32_t>(c.limits.header_bytes));
  // The route's own limit is applied once the start line is known; the
  // parser's default would refuse a large declared length while reading
  // the header.
  parser.body_limit(boost::none);
  c.buffer.max_size(c.limits.header_bytes);
}

// Whether the parser has the whole head.
auto head_done(const Parser& parser) {
  return [&parser] { return parser.is_header_done(); };
}

// Reads the rest of a head that the first bytes did not bring whole: no
// error once it is.
asio::awaitable<error_code> read_head(Connection& c) {
  const std::size_t before = c.request_begin;
  // The whole head has its deadline, and after a grace it must arrive at a
  // minimum rate; meanwhile a newcomer at the cap may close it.
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + c.limits.head_timeout;
  const auto pace = [&c, started, deadline, before] {
    auto by = deadline;
    if (const std::size_t rate = c.limits.head_min_bytes_per_second; rate > 0) {
      const std::size_t received = c.consumed - before + c.buffer.size();
      const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(received) / static_cast<double>(rate)));
      by = std::min(by, started + c.limits.head_rate_grace + earned);
    }
    c.stream.expires_at(by);
    // What the buffer holds for the head, its room for this read included.
    if (!c.table.charge_head(c, c.buffer.capacity())) return error_code(asio::error::operation_aborted);
    return error_code{};
  };
  c.head_begun();
  auto head_read = read_until(c, head_done(*c.parser), pace);
  const error_code err = co_await std::move(head_read);
  const auto gave_way = c.head_ended();
  if (err && c.table.stats) {
    if (gave_way == Connection::GivesWay::to_newcomer) c.table.stats->evicted_heads++;
    if (gave_way == Connection::GivesWay::to_budget) c.table.stats->heads_over_budget++;
  }
  co_return err;
}

// After a head that could not be read: the connection ends, silently when
// the peer or the clock ended the exchange, with the refusal the parser's
// error calls for otherwise.
asio::awaitable<void> refuse_head(Connection& c, error_code error) {
  c.count_deadline(error);
  if (is_transport_error(error)) co_return;
  support::log::debug(kLog, "request refused", {{"error", error.message()}});
  // The request line may not have been read: the answer is HTTP/1.1's.
  auto refusing = refuse(c, refusal_for(error), kHttp11);
  co_await std::move(refusing);
}

// Makes the request (fresh) out of its whole head and offers its body to
// the application as the route allows: 0, or the refusal the head calls for
// (two Host fields, a framing this server cannot read, an expectation other
// than "100-continue", a body larger than the route takes).
int admit(const std::shared_ptr<Connection>& c, const App& app, Request& request) {
  c->head_bytes = c->consumed - c->request_begin;
  c->body_failed = false;
  c->drop_body = false;
  c->over_budget = false;
  const Parser& parser = *c->parser;
  const auto& head = parser.get();
  if (two_hosts(parser)) return 400;
  if (const int refusal = framing_refusal(parser)) return refusal;
  c->expects_continue = false;
  if (auto expect = head.find(http::field::expect); expect != head.end()) {
    if (!beast::iequals(expect->value(), "100-continue")) return 417;
    c->expects_continue = true;
  }
  take_head(*c, request);
  if (parser.is_done()) return 0;
  const std::size_t route_limit = app.body_limit(request.method, request.path);
  const auto length = parser.content_length();
  if (route_limit == 0) {
    // A route that takes no body: a small one (a peer posting "{}") is read
    // and dropped before the handler runs; a larger declared one is refused
    // from the head, before a byte is read and with no "100 Continue".
    if (length && *length > c->limits.dropped_body_bytes) return 413;
    c->drop_body = true;
    return 0;
  }
  // A body that could never fit the budget is too large for any route.
  const std::size_t limit = std::min(route_limit, c->limits.body_budget_bytes);
  if (length && *length > limit) {
    request.body_too_large = true;
  } else {
    const std::uint64_t turn = ++c->turn;
    request.body_source = [c, turn, limit](std::string& body) { return read_body(c, turn, limit, body); };
  }
  return 0;
}

// The answer to a request whose handler threw, from its catch: 500, the
// failure logged. The handler itself is called in the connection's own
// coroutine: a coroutine of its own for the call would cost every request
// more than the few lines it saves.
Response handler_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    support::log::error(kLog, "handler failed", {{"error", e.what()}});
  } catch (...) {
    support::log::error(kLog, "handler failed");
  }
  return status_only(500);
}

// What a large request took is freed with it.
void release_request(Connection& c) {
  // Only a body read whole is still charged (a read that fails gives its
  // charge up at once): a request with none takes no lock here.
  if (c.body_held > 0) c.uncharge_body();
  if (const std::size_t used = kHeadCopies * c.head_bytes + c.body_held; used >= kReadChunkBytes) {
    c.body_held = 0;
    c.table.released(used);
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c, std::shared_ptr<const App> app) {
  for (;;) {
    begin_request(*c);
    if (c->buffer.size() == 0) {
      auto waiting = wait_for_request(c);
      const error_code err = co_await std::move(waiting);
      if (err) co_return;
    }
    // Usually the whole head came with the first bytes.
    std::optional<error_code> head_error = feed(*c, head_done(*c->parser));
    if (!head_error) {
      auto reading = read_head(*c);
      head_error = co_await std::move(reading);
    }
    if (*head_error) {
      auto refusing = refuse_head(*c, *head_error);
      co_await std::move(refusing);
      co_return;
    }
    const auto& head = c->parser->get();
    const unsigned version = head.version();
    Request request;
    if (const int refusal = admit(c, *app, request)) {
      auto refusing = refuse(*c, refusal, version);
      co_await std::move(refusing);
      co_return;
    }
    if (c->drop_body) {
      auto dropping = drop_body(*c);
      const error_code dropped = co_await std::move(dropping);
      if (dropped) {
        auto refusing = refuse_head(*c, dropped);
        co_await std::move(refusing);
        co_return;
      }
    }
    const bool head_only = head.method() == http::verb::head;
    bool keep_alive = head.keep_alive();
    c->stream.expires_never();
    Response res;
    try {
      auto handling = app->handle(request);
      res = co_await std::move(handling);
    } catch (...) {
      res = handler_failure();
    }
    ++c->turn;  // the body source of this request is spent
    if (c->over_budget && res.status == 503) {
      res.set_header("retry-after", std::to_string(kOverBudgetRetryAfterSeconds));
    }
    // A body left unread (or broken off) cannot be skipped over safely: the
    // connection ends after this answer.
    const bool body_unread = !c->parser->is_done() || c->body_failed;
    if (body_unread) keep_alive = false;
    auto writing = write_answer(*c, res, version, keep_alive, head_only);
    const error_code werr = co_await std::move(writing);
    release_request(*c);
    if (werr) co_return;
    if (!keep_alive) {
      if (body_unread && !c->body_failed) {
        auto lingering = linger(*c);
        co_await std::move(lingering);
      }
      break;
    }
  }
  error_code ignored;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// One connection's task: whatever happens inside ends here.
asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const App> app, std::shared_ptr<Table> table,
                              std::shared_ptr<const Limits> limits) {
  auto executor = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(std::move(socket), executor, *limits, *table);
  {
    std::lock_guard guard(table->lock);
    table->newest = c.get();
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
  c->body_ended();
  c->uncharge_body();
  c->idle_deadline.cancel();  // lets the connection go
  {
    std::lock_guard guard(table->lock);
    if (table->newest == c.get()) table->newest = nullptr;
  }
  error_code ignored;
  c->stream.socket().close(ignored);
  c->parser.reset();
  c->note_held();
  table->closed(kHeadCopies * c->held + c->body_held);
}

asio::awaitable<void> pause_accepting(Table& table, std::chrono::milliseconds at_most) {
  table.wake.expires_after(at_most);
  auto waiting = table.wake.async_wait(use_tuple);
  auto [err] = co_await std::move(waiting);
  (void)err;
}

asio::awaitable<void> accept_loop(asio::io_context::executor_type io, std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<const App> app,
                                  std::shared_ptr<Table> table, std::shared_ptr<const Limits> limits) {
  for (;;) {
    if (table->full()) {
      // Full: room is made only for a connection that waits for it, by an
      // idle one; else the loop waits until one closes.
      auto pending = acceptor->async_wait(tcp::acceptor::wait_read, use_tuple);
      auto [werr] = co_await std::move(pending);
      if (werr == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (!table->full()) continue;
      table->evict_for_newcomer();
      auto pausing = pause_accepting(*table, limits->accept_backoff);
      co_await std::move(pausing);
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
        if (table->stats) table->stats->accept_failures++;
        table->evict_for_newcomer();
        auto pausing = pause_accepting(*table, limits->accept_backoff);
      co_await std::move(pausing);
      }
      continue;
    }
    socket.set_option(tcp::no_delay(true), err);
    table->opened();
    // Each connection on a strand of its own: the server may run on
    // several threads. A strand of the loop's own executor, not of a
    // type-erased one: small enough to be copied without an allocation,
    // which each wait of the connection's task does.
    auto strand = asio::make_strand(io);
    auto task = session(std::move(socket), app, table, limits);
    asio::co_spawn(strand, std::move(task), [](std::exception_ptr failure) {
      if (failure) support::log::error(kLog, "connection task failed");
    });
  }
}

// A body sent from a file (`sendfile`) has no flag that keeps a peer gone
// from raising SIGPIPE, whose default ends the process: the signal is
// ignored, the write fails with EPIPE like any other. A disposition the
// program chose itself is left as it is; children start with the default
// ones.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction now {};
    if (::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace

velk_core::Result<Bound, std::string> serve(asio::io_context& io, const std::string& address, std::uint16_t port,
                                             std::shared_ptr<const App> app, Options options) {
  ignore_broken_pipes();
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
  auto table = std::make_shared<Table>(asio::make_strand(io.get_executor()), cap, *limits, std::move(options.stats));
  auto strand = table->strand;
  auto task = accept_loop(io.get_executor(), acceptor, std::move(app), std::move(table), std::move(limits));
  asio::co_spawn(strand, std::move(task), [](std::exception_ptr failure) {
    if (failure) support::log::error(kLog, "local server stopped: accept loop failed");
  });
  return bound;
}

}  // namespace velk::web
