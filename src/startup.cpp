#include "src/startup.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include "src/router.hpp"

namespace velk {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

}  // namespace

AppState AppState::new_local_persistent(config::Config config, boost::asio::io_context& io,
                                        const std::filesystem::path& data_dir) {
  // The sealed copy of the session in `data_dir`, and putting the last one
  // back into the cache, join here with the session store.
  (void)data_dir;
  return new_local(std::move(config), io);
}

std::shared_ptr<const web::App> build_app(AppState state, local::BoundPort port) {
  return build_router(std::move(state), std::move(port));
}

velk_core::Result<local_server::LocalHandle, std::string> start_local_persistent(boost::asio::io_context& io,
                                                                                   config::Config config,
                                                                                   const std::filesystem::path& data_dir) {
  AppState state = AppState::new_local_persistent(std::move(config), io, data_dir);
  std::string token = state.local_token;
  // The host check needs the port, which exists only once bound; binding
  // and serving are one step, so the check reads it from this cell and
  // refuses everything until it is filled. Nothing runs on `io` before
  // this function returns.
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto app = build_app(std::move(state), port);
  auto bound = web::serve(io, kLoopback, 0, std::move(app));
  if (!bound) return velk_core::err(bound.error());
  port->store(bound->port);
  return local_server::LocalHandle{std::move(token), *bound};
}

}  // namespace velk
