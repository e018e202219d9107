// Start-up of the local server: the state, the loopback listener and the
// serving task.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/context/config.hpp"
#include "src/middleware/local.hpp"
#include "src/session/local_session.hpp"
#include "src/app/router.hpp"
#include "src/web/server.hpp"

namespace velk::app {

namespace local_server {

struct LocalHandle {
  std::string token;  // the state's local token, for the window to present
  web::Bound addr;    // 127.0.0.1 and the port the system chose
};

}  // namespace local_server

// The router with its middleware stack; only forwards to `build_router`.
std::shared_ptr<const web::App> build_app(const context::AppState& state, middleware::local::BoundPort port,
                                          const ExtraRoutes& extra = {});

// What a test build of the desktop program adds at start-up to reach the
// fake outside services; the program itself passes none.
struct StartSeams {
  // An extra trusted CA and host routing for every outgoing client.
  http::ClientOptions transport{};
  ExtraRoutes routes{};
};

// Builds the desktop state, begins putting the session sealed under
// `data_dir` back into the cache, then binds 127.0.0.1 on a port chosen by
// the system and serves the application on detached tasks of `io`. The
// server answers at once; what reads or writes a session waits for the
// restore to end (session::open_persistent). A bind error comes back as its
// text; nothing is logged.
boost::asio::awaitable<velk_core::Result<local_server::LocalHandle, std::string>> start_local_persistent(
    boost::asio::io_context& io, context::config::Config config, std::filesystem::path data_dir,
    std::shared_ptr<const session::local_session::KeyProvider> key, StartSeams seams = {});

}  // namespace velk::app
