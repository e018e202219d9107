// The desktop program's local server on the runtime's pool of threads, as
// the program runs it (one thread per processor the creating thread may run
// on), for the benchmarks that load it from outside.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/app/startup.hpp"
#include "src/support/runtime.hpp"
#include "tests/fakes/run.hpp"

namespace velk::bench {

class LocalServer {
 public:
  LocalServer() {
    auto starting = app::start_local_persistent(
        io_, context::config::Config::from_env([](std::string_view) { return std::optional<std::string>(); }), {}, nullptr);
    auto handle = fakes::run(io_, std::move(starting));
    if (!handle) return;
    port_ = handle->addr.port;
    // The start-up runner stops the loop when the start-up task ends: it
    // must be restarted, or the server thread's run returns at once.
    io_.restart();
    runners_.emplace(io_, support::runtime::default_threads());
  }
  ~LocalServer() {
    work_.reset();
    io_.stop();
    runners_.reset();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::uint16_t port_ = 0;
  std::optional<support::runtime::Runners> runners_;
};

}  // namespace velk::bench
