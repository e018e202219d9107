// The application state: the shared handles every service is built from.
// A copy shares everything (the session store and cache, the configuration,
// the local token, the HTTP clients and their connection pools, the traffic
// lanes' table): nothing of it is duplicated, and no secret is copied.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/http/client.hpp"
#include "src/context/pass_priority.hpp"

namespace velk::context {

// Where the remote shared cache lives, when both settings are given. The
// token is a secret: no printing operator, never logged.
struct SharedCacheSettings {
  std::string base_url;
  std::string token;
};

// The per-launch secret that the desktop window presents on every API call.
// One instance for the process, shared by every handle that needs it.
using LocalToken = std::shared_ptr<const std::string>;

// Whether this is the desktop program's server (answers shaped for the
// loopback window) or the hosted one; a service of its own for the handlers
// that answer differently.
struct Mode {
  bool local = true;
};

struct AppState {
  // Signed-in users, over `cache`; the start-up attaches the sealed copy.
  session::SessionStore sessions;
  // Read once at start; never changed afterwards.
  std::shared_ptr<const config::Config> config;
  LocalToken local_token;
  http::Client http;
  http::Client ical_client;
  pass_priority::PassPriority priority;
  // The program only ever builds the desktop form of the state.
  bool local = true;
  // The one cache of the process: in memory, with the remote shared cache
  // attached when both of its settings are given.
  cache::Cache cache;
  // The event loop the state's clients run on; handlers that build clients
  // of their own (sign-on, bridge, hub, Moodle) build them here.
  boost::asio::io_context* io = nullptr;
  // Test seams for every outgoing client built from this state (an extra
  // trusted CA and host routing); empty in the program.
  std::shared_ptr<const http::ClientOptions> transport = std::make_shared<const http::ClientOptions>();

  // Rebuilds the state's own clients with `seams`' extra CA and host routing
  // and keeps them for the clients that handlers build.
  void use_transport(const http::ClientOptions& seams);

  // Aborts the process when an HTTP client cannot be built.
  static AppState new_local(config::Config config, boost::asio::io_context& io);
  static AppState new_local(config::Config config, boost::asio::io_context& io, const config::EnvLookup& env);
  // The desktop state with the session's sealed copy under `data_dir`,
  // sealed with `key`, and the last session being put back into the cache
  // (`sessions.restored()` ends once it is back). Without a key provider nothing is kept on disk.
  static boost::asio::awaitable<AppState> new_local_persistent(
      config::Config config, boost::asio::io_context& io, std::filesystem::path data_dir,
      std::shared_ptr<const session::local_session::KeyProvider> key);

  // Reads VELK_CACHE_API_URL and VELK_CACHE_TOKEN: both present and not blank
  // select the remote shared cache (values used unchanged); otherwise the
  // cache stays in memory only. Logs which one was chosen.
  static std::optional<SharedCacheSettings> shared_cache_settings(const config::EnvLookup& env);
  // The cache chosen by those settings: a fresh in-memory store, with the
  // remote attached when it is configured.
  static cache::Cache local_cache(boost::asio::io_context& io, const config::EnvLookup& env);
};

// The limits of the outgoing clients: to connect, and for a whole request.
inline constexpr std::chrono::seconds kClientConnectTimeout{8};
inline constexpr std::chrono::seconds kClientRequestTimeout{20};

// The general outgoing client: browser user agent, at most 10 redirects, 5
// idle connections per host, and the clients' two limits.
http::ClientOptions general_client_options();
// Calendar feeds: no redirects, https only, the clients' two limits.
http::ClientOptions feed_client_options();
// `options` with the test seams of `seams` (extra CA, host routing) added.
http::ClientOptions with_seams(http::ClientOptions options, const http::ClientOptions& seams);

// A fresh random version-4 UUID as 32 lower-case hexadecimal digits.
std::string new_local_token();

}  // namespace velk::context
