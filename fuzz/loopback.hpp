// A plain HTTP/1.1 server on loopback for the fuzz programs that drive the
// outgoing client: it answers each connection's one request with the next
// answer of its script (a 200 without a body once the script is spent, or
// the script's last answer again, as asked), records what it was sent, and
// closes the connection. A connection that does not start as a request (a
// TLS hello, for an https address) is closed unanswered at once.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/ascii.hpp"
#include "core/numbers.hpp"
#include "fuzz/check.hpp"

namespace velk::fuzz {

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (velk_core::ascii::iequals(k, name)) return &v;
    }
    return nullptr;
  }
};

class LoopbackServer {
 public:
  // A request head longer than this is refused by closing.
  static constexpr std::size_t kMostHeadBytes = 64 * 1024;

  explicit LoopbackServer(boost::asio::io_context& io)
      : io_(io), acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // The answers for the next connections; `repeat_last`: the last one
  // answers every connection after it.
  void script(std::vector<std::string> answers, bool repeat_last) {
    answers_ = std::move(answers);
    next_ = 0;
    repeat_last_ = repeat_last;
    received_.clear();
  }
  const std::vector<Received>& received() const { return received_; }
  // How many answers of the script went out.
  std::size_t answered() const { return next_; }

 private:
  struct Connection {
    explicit Connection(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    std::string bytes;
    std::array<char, 16 * 1024> chunk{};
  };

  void accept() {
    auto connection = std::make_shared<Connection>(io_);
    acceptor_.async_accept(connection->socket, [this, connection](boost::system::error_code ec) {
      if (!ec) read(connection);
      accept();
    });
  }

  void read(std::shared_ptr<Connection> c) {
    c->socket.async_read_some(boost::asio::buffer(c->chunk), [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      c->bytes.append(c->chunk.data(), n);
      if (!(c->bytes.front() >= 'A' && c->bytes.front() <= 'Z')) return close(c);
      const std::size_t end = c->bytes.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c->bytes.size() > kMostHeadBytes) return close(c);
        return read(c);
      }
      Received got = head_of(std::string_view(c->bytes).substr(0, end));
      std::size_t length = 0;
      if (const auto* declared = got.header("content-length")) {
        length = velk_core::numbers::parse_u64(*declared).value_or(0);
      }
      if (c->bytes.size() - end - 4 < length) return read(c);
      got.body = c->bytes.substr(end + 4, length);
      received_.push_back(std::move(got));
      answer(c);
    });
  }

  static Received head_of(std::string_view head) {
    Received got;
    std::size_t at = head.find("\r\n");
    const std::string_view line = head.substr(0, at);
    const std::size_t sp = line.find(' ');
    got.method = std::string(line.substr(0, sp));
    if (sp != std::string_view::npos) {
      const std::string_view rest = line.substr(sp + 1);
      got.target = std::string(rest.substr(0, rest.find(' ')));
    }
    while (at != std::string_view::npos && at + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string_view field = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
      const std::size_t colon = field.find(':');
      if (colon != std::string_view::npos) {
        got.headers.emplace_back(std::string(field.substr(0, colon)),
                                 std::string(velk_core::ascii::trim_blanks(field.substr(colon + 1))));
      }
      at = next;
    }
    return got;
  }

  void answer(std::shared_ptr<Connection> c) {
    static const std::string kEmptyAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string* text = &kEmptyAnswer;
    if (next_ < answers_.size()) {
      text = &answers_[next_++];
    } else if (repeat_last_ && !answers_.empty()) {
      text = &answers_.back();
    }
    auto out = std::make_shared<std::string>(*text);
    boost::asio::async_write(c->socket, boost::asio::buffer(*out),
                             [this, c, out](boost::system::error_code, std::size_t) { close(c); });
  }

  void close(const std::shared_ptr<Connection>& c) {
    boost::system::error_code ignored;
    c->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
  }

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::string> answers_;
  std::size_t next_ = 0;
  bool repeat_last_ = false;
  std::vector<Received> received_;
};

}  // namespace velk::fuzz
