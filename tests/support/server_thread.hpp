// The real server on a thread of its own, for tests whose clients block
// (raw sockets): it serves until the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/web/server.hpp"

namespace velk::testing {

class ServerThread {
 public:
  ServerThread() = default;
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Serves `app` on 127.0.0.1, on a port the system picks; 0 when it
  // could not bind.
  std::uint16_t start(std::shared_ptr<const web::App> app, web::Options options = {}) {
    auto bound = web::serve(io_, "127.0.0.1", 0, std::move(app), std::move(options));
    if (!bound) return 0;
    work_.emplace(boost::asio::make_work_guard(io_));
    runner_ = std::thread([this] { io_.run(); });
    return bound->port;
  }
  void stop() {
    work_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread runner_;
};

}  // namespace velk::testing
