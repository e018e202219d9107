/*
 * Builds the callbacks through which the sign-in code reaches the Moodle, hub and agenda modules.
 * The two public functions copy settings out of the application state into lambdas, so these do
 * not refer back to the state object; the io context is held by pointer and must outlive them.
 * Calling a lambda creates a coroutine that owns its arguments, builds what the module needs and
 * awaits it. Module results are translated into the types the sign-in side expects.
 */
#include "src/routes/wiring.hpp"

#include "src/modules/bridge.hpp"
#include "src/modules/hub.hpp"
#include "src/modules/moodle.hpp"
#include "src/secret.hpp"

namespace velk::routes::wiring {

namespace asio = boost::asio;

namespace {

// The password is copied into the credentials, which wipe it when done, and
// this frame's own copy is wiped at once.
velk::auth::CasCredentials credentials_of(std::string username, std::string& password) {
  velk::auth::CasCredentials credentials;
  credentials.username = std::move(username);
  credentials.password.assign(password);
  // `password` refers to the parameter in the calling coroutine's frame, so this clears that copy
  // early instead of leaving it there through the network wait. It must follow the assignment
  // above, which still needs the text.
  secret::wipe(password);
  return credentials;
}

// Strings are taken by value because a coroutine may resume after its caller's references have
// gone. The credentials stay in this frame until the awaited task is done.
asio::awaitable<std::string> moodle_token(asio::io_context* io, modules::moodle::Settings settings,
                                          std::string username, std::string password) {
  auto credentials = credentials_of(std::move(username), password);
  auto task = modules::moodle::get_token(*io, std::move(settings), credentials);
  auto token = co_await std::move(task);
  // A failure becomes an empty string, so the caller learns that there is no token but not why.
  co_return token.value_or("");
}

// Returns nothing, so an outcome of the refresh is not reported through this callback.
asio::awaitable<void> hub_refresh(asio::io_context* io, modules::hub::Settings settings, cache::Cache cache,
                                  std::string username, std::string password, std::string user_id) {
  auto credentials = credentials_of(std::move(username), password);
  auto task = modules::hub::refresh_at_login(*io, std::move(settings), std::move(cache), std::move(user_id), credentials);
  co_await std::move(task);
}

asio::awaitable<velk_core::Result<velk::auth::bridge::HandOver, models::ApiError>> hand_over(
    asio::io_context* io, std::string pass_base, http::ClientOptions transport, velk::auth::AuthSession session) {
  auto task = modules::agenda::init_asp_bridge(*io, std::move(pass_base), std::move(session), std::move(transport));
  auto opened = co_await std::move(task);
  if (!opened) {
    const auto& e = opened.error();
    // Each kind listed returns from inside the switch. A new kind needs its own return too, since
    // the line after the block reads the opened bridge and is meant for success alone.
    switch (e.kind) {
      case modules::agenda::BridgeError::Kind::SessionLost:
        co_return velk_core::err(models::ApiError::session_lost());
      case modules::agenda::BridgeError::Kind::Http:
        co_return velk_core::err(models::ApiError(e.http));
      case modules::agenda::BridgeError::Kind::ServiceError:
        co_return velk_core::err(models::ApiError::service(e.reason));
    }
  }
  co_return velk::auth::bridge::HandOver{std::move(opened->token), std::move(opened->cookies)};
}

}  // namespace

auth::LoginServices login_services(const AppState& state, http::ClientOptions transport) {
  auth::LoginServices services;
  services.io = state.io;
  auto hub_settings = modules::hub::Settings::from(state.config.addresses, transport);
  // The hosts are copied from the same settings that the refresh callback captures below, so both
  // work from one set of addresses.
  services.sso_hosts = hub_settings.hosts;
  services.transport = transport;
  asio::io_context* io = state.io;
  auto moodle_settings = modules::moodle::Settings::from(state.config.addresses, transport);
  // Captures are copies because the callback is used after this function returns. The arguments
  // arrive as references and are copied into the coroutine's parameters during the call, so they
  // need not outlive it. The cookie header is part of the expected signature but is not used.
  services.moodle_token = [io, moodle_settings](const std::string& username, const std::string& password,
                                                const std::string& /*cookie_header*/) {
    return moodle_token(io, moodle_settings, username, password);
  };
  cache::Cache cache = state.cache;
  // Holds its own Cache object and passes a copy to each refresh, so the callback can be called
  // repeatedly.
  services.hub_refresh = [io, hub_settings, cache](const std::string& username, const std::string& password,
                                                   const std::string& user_id) {
    return hub_refresh(io, hub_settings, cache, username, password, user_id);
  };
  return services;
}

velk::auth::bridge::BridgeSetup bridge_setup(const AppState& state, http::ClientOptions transport) {
  asio::io_context* io = state.io;
  std::string pass_base = state.config.pass_url;
  // `pass_base` and `transport` are copied for each hand-over and stay intact for the next one;
  // the session belongs to a single call and is moved.
  return [io, pass_base, transport](velk::auth::AuthSession session) {
    return hand_over(io, pass_base, transport, std::move(session));
  };
}

}  // namespace velk::routes::wiring
