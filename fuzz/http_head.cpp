// The server's reading of what a client sends, through the server itself:
// each input goes out on a fresh loopback connection to a server with the
// program's limits and a small route table, the connection is closed for
// sending, and the answers are read to the end. Every request the server
// hands over has one Host at most, a readable framing, a target that is its
// path and query, and headers with names; every answer is one of the
// server's or the routes' own statuses (a 500 would be a failure escaping).
#include <array>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/ascii.hpp"
#include "fuzz/check.hpp"
#include "src/web/router.hpp"
#include "src/web/server.hpp"

namespace asio = boost::asio;
namespace web = velk::web;
using velk_core::ascii::iequals;
using velk_core::ascii::trim_blanks;

namespace {

// A route whose limit a short input can pass.
constexpr std::size_t kSmallBodyLimitBytes = 64;

asio::awaitable<web::Response> answer_ok(web::Request) { co_return web::text(200, "ok"); }

// The number of codings a Transfer-Encoding value lists, and whether all of
// them are "chunked".
std::pair<int, bool> codings_of(std::string_view list) {
  int count = 0;
  bool all_chunked = true;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view item = trim_blanks(list.substr(0, comma));
    if (!item.empty()) {
      ++count;
      all_chunked = all_chunked && iequals(item, "chunked");
    }
    if (comma == std::string_view::npos) return {count, all_chunked};
    list.remove_prefix(comma + 1);
  }
}

void check_request(const web::Request& request) {
  VELK_FUZZ_CHECK(!request.method.empty());
  VELK_FUZZ_CHECK(request.path.find('?') == std::string::npos);
  VELK_FUZZ_CHECK(request.target == request.path || request.target == request.path + "?" + request.query);
  int hosts = 0;
  int codings = 0;
  for (const auto& [name, value] : request.headers) {
    VELK_FUZZ_CHECK(!name.empty());
    if (iequals(name, "host")) ++hosts;
    if (iequals(name, "transfer-encoding")) {
      const auto [count, all_chunked] = codings_of(value);
      VELK_FUZZ_CHECK(all_chunked);
      codings += count;
    }
  }
  VELK_FUZZ_CHECK(hosts <= 1);
  VELK_FUZZ_CHECK(codings <= 1);
  // Only the first expectation is read: the one HTTP/1.1 defines.
  if (const auto expect = request.header("expect")) VELK_FUZZ_CHECK(iequals(*expect, "100-continue"));
  (void)request.query_pairs();
}

struct Served {
  asio::io_context io;
  asio::ip::tcp::endpoint at;

  Served() {
    auto routes = std::make_shared<web::Router>();
    routes->route("/upload", "POST", answer_ok, kSmallBodyLimitBytes)
        .route("/items/{id}", "GET", answer_ok)
        .route("/items/{id}", "PUT", answer_ok);
    auto app = std::make_shared<web::App>();
    app->body_limit = [routes](std::string_view method, std::string_view path) {
      return routes->body_limit(method, path);
    };
    app->handle = [routes](web::Request& request) {
      check_request(request);
      return routes->dispatch(request);
    };
    auto bound = web::serve(io, "127.0.0.1", 0, app);
    VELK_FUZZ_CHECK(bound.ok());
    at = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), bound->port);
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The status of the answer at the start of `answers` ("HTTP/d.d nnn"), in
// whatever version it echoes; 0 when none starts there.
int status_at(std::string_view answers) {
  if (answers.size() < 12 || !answers.starts_with("HTTP/") || !is_digit(answers[5]) || answers[6] != '.' ||
      !is_digit(answers[7]) || answers[8] != ' ')
    return 0;
  return (answers[9] - '0') * 100 + (answers[10] - '0') * 10 + (answers[11] - '0');
}

bool expected_status(int status) {
  for (int known : {100, 200, 400, 404, 405, 413, 417, 431, 501}) {
    if (status == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Served served;
  asio::ip::tcp::socket client(served.io);
  std::string answers;
  std::array<char, 16 * 1024> chunk{};
  bool ended = false;
  bool written = false;
  std::function<void(boost::system::error_code, std::size_t)> on_read = [&](boost::system::error_code ec,
                                                                            std::size_t n) {
    answers.append(chunk.data(), n);
    if (ec) {
      ended = true;
      return;
    }
    client.async_read_some(asio::buffer(chunk), on_read);
  };
  // Connected without blocking: libFuzzer's timer signal would interrupt a
  // blocking connect.
  client.async_connect(served.at, [&](boost::system::error_code ec) {
    VELK_FUZZ_CHECK(!ec);
    asio::async_write(client, asio::buffer(data, size), [&](boost::system::error_code werr, std::size_t) {
      written = true;
      boost::system::error_code ignored;
      if (!werr) client.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
    client.async_read_some(asio::buffer(chunk), on_read);
  });
  // The server's own work runs on this thread too, between the client's.
  while ((!ended || !written) && served.io.run_one() > 0) {
  }
  VELK_FUZZ_CHECK(ended && written);
  if (!answers.empty()) VELK_FUZZ_CHECK(expected_status(status_at(answers)));
  for (std::size_t at = answers.find("\r\nHTTP/"); at != std::string::npos; at = answers.find("\r\nHTTP/", at + 2)) {
    const int status = status_at(std::string_view(answers).substr(at + 2));
    if (status != 0) VELK_FUZZ_CHECK(expected_status(status));
  }
  return 0;
}
