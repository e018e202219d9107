#include "src/app/startup.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

#include "src/app/router.hpp"

namespace velk::app {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

}  // namespace

std::shared_ptr<const web::App> build_app(const context::AppState& state, middleware::local::BoundPort port,
                                          const ExtraRoutes& extra) {
  return build_router(state, std::move(port), extra);
}

boost::asio::awaitable<velk_core::Result<local_server::LocalHandle, std::string>> start_local_persistent(
    boost::asio::io_context& io, context::config::Config config, std::filesystem::path data_dir,
    std::shared_ptr<const session::local_session::KeyProvider> key, StartSeams seams) {
  auto building = context::AppState::new_local_persistent(std::move(config), io, std::move(data_dir), std::move(key));
  context::AppState state = co_await std::move(building);
  if (!seams.transport.extra_ca_file.empty() || !seams.transport.connect_to.empty()) state.use_transport(seams.transport);
  std::string token = *state.local_token;
  // The host check needs the port, which exists only once bound; binding
  // and serving are one step, so the check reads it from this cell and
  // refuses everything until it is filled.
  auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto app = build_app(state, port, seams.routes);
  auto bound = web::serve(io, kLoopback, 0, std::move(app));
  if (!bound) co_return velk_core::err(bound.error());
  port->store(bound->port);
  co_return local_server::LocalHandle{std::move(token), *bound};
}

}  // namespace velk::app
