// libcurl's multi interface driven by an Asio event loop: one engine per
// io_context, shared by every client built on it. This header and its source
// are the only places that see curl's transfer API.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "src/http/client.hpp"

namespace velk::http {

// One request without redirects.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;  // sent as given, the user agent included
  std::optional<std::string> body;
  std::vector<Part> multipart;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::chrono::milliseconds total_timeout{0};  // 0: none
  std::optional<std::size_t> body_cap;
  std::string ca_file;  // extra trust; "": only the system's
  std::vector<std::string> connect_to;           // curl's "host::addr:port" rules
};

struct HopAnswer {
  int status = 0;
  Headers headers;
  std::string body;
};

// One header line of an answer as curl hands it over, its line end included:
// a status line starts the headers of a new answer (after an interim 1xx),
// a "name: value" line adds one (the value without its surrounding blanks),
// and any other line is passed over.
void take_header_line(HopAnswer& answer, std::string_view line);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // The engine of `io`, made at first use.
  static std::shared_ptr<Engine> of(boost::asio::io_context& io);

  explicit Engine(boost::asio::io_context& io);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  boost::asio::awaitable<velk_core::Result<HopAnswer, Error>> perform(Hop hop);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::http
