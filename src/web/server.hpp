// The HTTP/1.1 server: accepts connections and hands each request, as our
// own `Request`, to the application. One coroutine per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/web/message.hpp"

namespace velk::web {

struct App {
  // The body limit for a request, chosen from its start line before the
  // body is read.
  std::function<std::size_t(std::string_view method, std::string_view path)> body_limit;
  Handler handle;
};

struct Bound {
  std::string address;  // "127.0.0.1"
  std::uint16_t port = 0;
};

// Binds `address`:`port` (0: a port chosen by the system), then serves on a
// detached task of `io` until it stops.
velk_core::Result<Bound, std::string> serve(boost::asio::io_context& io, const std::string& address,
                                             std::uint16_t port, std::shared_ptr<const App> app);

}  // namespace velk::web
