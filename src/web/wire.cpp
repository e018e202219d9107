#include "src/web/wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <sstream>

#include "core/ascii.hpp"

namespace velk::web::wire {

using tcp = asio::ip::tcp;

namespace {

// The longest header name or value the HTTP library writes (its offsets
// are 16 bits, and count the ": " or "\r\n" that follows).
constexpr std::size_t kMaxFieldBytes = std::numeric_limits<std::uint16_t>::max() - 2;
// One write to a socket at most (see `send_whole`).
constexpr std::size_t kWriteBytes = 64 * 1024;

using velk_core::ascii::iequals;
using velk_core::ascii::trim_blanks;

// Fields the HTTP library sets itself on an answer written whole.
bool library_field(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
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
  return version.size() != 8 || !version.starts_with("HTTP/");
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

bool carries_body(int status) { return status >= 200 && status != 204 && status != 304; }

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

void take_ready_bytes(Connection& c) {
  auto room = c.buffer.prepare(std::min(kReadChunkBytes, c.buffer.max_size() - c.buffer.size()));
  error_code ec;
  const std::size_t n = c.stream.socket().read_some(room, ec);
  if (!ec) c.buffer.commit(n);
}

}  // namespace velk::web::wire
