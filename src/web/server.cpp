// The only file that sees Beast.
#include "src/web/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velk::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr std::uint32_t kHeaderLimitBytes = 64 * 1024;
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr std::size_t kLingerMaxBytes = 64 * 1024 * 1024;
constexpr std::uint64_t kDrainMaxBytes = 64 * 1024 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Takes the body out of the parser: a large upload is not copied.
Request to_request(http::request_parser<http::string_body>& parser, bool too_large, const tcp::endpoint& peer) {
  auto& msg = parser.get();
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (!too_large) r.body = std::move(msg.body());
  r.body_too_large = too_large;
  r.peer_ip = peer.address().to_string();
  r.peer_port = peer.port();
  return r;
}

void copy_headers(const Response& res, http::fields& out) {
  for (const auto& [k, v] : res.headers) out.insert(k, v);
}

// After refusing an unread body: stop sending, then read and drop what the
// client still sends for a moment, so that closing does not reset the
// connection before the client has read the refusal.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTimeout);
  std::size_t dropped = 0;
  char sink[16 * 1024];
  while (dropped < kLingerMaxBytes) {
    auto reading = stream.async_read_some(asio::buffer(sink), use_tuple);
    auto [err, n] = co_await std::move(reading);
    if (err) break;
    dropped += n;
  }
}

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const App> app) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimitBytes);
    // The route's own limit is applied once the start line is known; the
    // parser's default would refuse a large declared length while reading
    // the header.
    parser.body_limit(boost::none);
    stream.expires_after(kIdleTimeout);
    auto header_read = http::async_read_header(stream, buffer, parser, use_tuple);
    auto [herr, hn] = co_await std::move(header_read);
    if (herr) break;

    const auto& head = parser.get();
    std::string target(head.target());
    std::string path = target.substr(0, target.find('?'));
    const std::size_t limit = app->body_limit(std::string(head.method_string()), path);
    bool too_large = false;
    if (parser.content_length() && *parser.content_length() > limit) {
      too_large = true;
      // Read the refused body and drop it, so that the client, still
      // sending, reads the refusal instead of a reset connection.
      const std::uint64_t length = *parser.content_length();
      if (length <= kDrainMaxBytes) {
        std::uint64_t left = length;
        const std::size_t buffered = std::min<std::uint64_t>(buffer.size(), left);
        buffer.consume(buffered);
        left -= buffered;
        char sink[16 * 1024];
        stream.expires_after(kIdleTimeout);
        while (left > 0) {
          auto reading = stream.async_read_some(asio::buffer(sink, std::min<std::uint64_t>(sizeof sink, left)), use_tuple);
          auto [rerr, n] = co_await std::move(reading);
          if (rerr) break;
          left -= n;
        }
      }
    } else if (!parser.is_done()) {
      parser.body_limit(limit);
      auto body_read = http::async_read(stream, buffer, parser, use_tuple);
      auto [berr, bn] = co_await std::move(body_read);
      if (berr == http::error::body_limit) {
        too_large = true;
      } else if (berr) {
        break;
      }
    }
    const bool head_only = head.method() == http::verb::head;
    const bool keep_alive = head.keep_alive() && !too_large;
    const unsigned version = head.version();
    Request request = to_request(parser, too_large, peer);
    stream.expires_never();
    auto handling = app->handle(std::move(request));
    Response res = co_await std::move(handling);

    if (res.stream && !head_only) {
      http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
      copy_headers(res, out);
      out.chunked(true);
      out.keep_alive(keep_alive);
      http::response_serializer<http::empty_body> sr{out};
      auto wh = http::async_write_header(stream, sr, use_tuple);
      auto [werr, wn] = co_await std::move(wh);
      if (werr) break;
      bool failed = false;
      for (;;) {
        auto next_piece = res.stream();
        std::optional<std::string> piece = co_await std::move(next_piece);
        if (!piece) break;
        if (piece->empty()) continue;
        auto wc = asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), use_tuple);
        auto [cerr, cn] = co_await std::move(wc);
        if (cerr) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      auto wl = asio::async_write(stream, http::make_chunk_last(), use_tuple);
      auto [lerr, ln] = co_await std::move(wl);
      if (lerr) break;
    } else {
      http::response<http::string_body> out{static_cast<http::status>(res.status), version};
      copy_headers(res, out);
      out.keep_alive(keep_alive);
      const std::size_t length = res.body.size();
      if (!head_only) out.body() = std::move(res.body);
      out.prepare_payload();
      if (head_only) out.content_length(length);
      http::response_serializer<http::string_body> sr{out};
      if (head_only) {
        auto wh = http::async_write_header(stream, sr, use_tuple);
        auto [werr, wn] = co_await std::move(wh);
        if (werr) break;
      } else {
        auto w = http::async_write(stream, sr, use_tuple);
        auto [werr, wn] = co_await std::move(w);
        if (werr) break;
      }
    }
    if (!keep_alive) {
      if (too_large) co_await linger(stream);
      break;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const App> app) {
  for (;;) {
    auto accepting = acceptor->async_accept(use_tuple);
    auto [err, socket] = co_await std::move(accepting);
    if (err) {
      if (err == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true), err);
    auto task = session(std::move(socket), app);
    asio::co_spawn(acceptor->get_executor(), std::move(task), asio::detached);
  }
}

}  // namespace

velk_core::Result<Bound, std::string> serve(asio::io_context& io, const std::string& address, std::uint16_t port,
                                             std::shared_ptr<const App> app) {
  boost::system::error_code ec;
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
  auto task = accept_loop(acceptor, std::move(app));
  asio::co_spawn(io, std::move(task), asio::detached);
  return bound;
}

}  // namespace velk::web
