// The real server on threads of its own, the runtime's pool as under every
// test, for tests whose clients block (raw sockets): it serves until the
// object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/support/runtime.hpp"
#include "src/web/server.hpp"
#include "tests/support/runtime.hpp"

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
    runners_.emplace(io_, kRuntimeThreads);
    return bound->port;
  }
  void stop() {
    work_.reset();
    io_.stop();
    runners_.reset();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::optional<support::runtime::Runners> runners_;
};

}  // namespace velk::testing
