/*
 * Assembles the desktop application state in dependency order: the cache first, then the two HTTP
 * clients, then the session store, which is given the same cache the state keeps. The optional
 * remote cache is chosen from two environment settings, read through an injectable lookup. The
 * persistent variant runs the plain construction first and then replaces only the session store. A
 * client that cannot be built ends the process instead of passing an exception to the caller.
 */
#include "src/context/app_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "core/unicode.hpp"
#include "src/support/log.hpp"
#include "src/support/random_id.hpp"

namespace velk::context {

namespace {

constexpr std::string_view kLog = "velk::context::app_state";

// Writes straight to stderr, so it does not depend on the logger. Being noreturn, it lets
// `build_client` end its catch block without a return value.
[[noreturn]] void abort_with(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Absent, not valid text or blank all mean "not set".
std::optional<std::string> non_blank(const config::EnvLookup& env, std::string_view name) {
  auto value = config::read_setting(env, name);
  // Trimming only decides whether the value counts as set; the value itself is returned with its
  // surrounding spaces.
  if (!value || velk_core::unicode::trim(*value).empty()) return std::nullopt;
  return value;
}

http::Client build_client(boost::asio::io_context& io, http::ClientOptions options, const char* failure) {
  try {
    return http::Client(io, std::move(options));
  } catch (const std::exception&) {
    abort_with(failure);
  }
}

}  // namespace

http::ClientOptions general_client_options() {
  http::ClientOptions o;
  o.user_agent = std::string(http::kBrowserUserAgent);
  o.redirects = http::RedirectPolicy::limited(10);
  o.max_idle_per_host = 5;
  o.connect_timeout = kClientConnectTimeout;
  o.total_timeout = kClientRequestTimeout;
  return o;
}

http::ClientOptions feed_client_options() {
  http::ClientOptions o;
  o.user_agent = std::string(http::kBrowserUserAgent);
  o.redirects = http::RedirectPolicy::none();
  o.https_only = true;
  o.connect_timeout = kClientConnectTimeout;
  o.total_timeout = kClientRequestTimeout;
  return o;
}

// Only these two fields are taken from `seams`; its time-outs, redirect policy and other fields
// are ignored, so `options` keeps its own limits.
http::ClientOptions with_seams(http::ClientOptions options, const http::ClientOptions& seams) {
  options.extra_ca_file = seams.extra_ca_file;
  options.connect_to = seams.connect_to;
  return options;
}

// Needs `io` to be set, as `new_local` leaves it, because it is dereferenced here. Copies of the
// state made earlier keep the transport options they had.
void AppState::use_transport(const http::ClientOptions& seams) {
  transport = std::make_shared<const http::ClientOptions>(with_seams(http::ClientOptions{}, seams));
  http = build_client(*io, with_seams(general_client_options(), seams), "Failed to build HTTP client");
  ical_client = build_client(*io, with_seams(feed_client_options(), seams), "Failed to build HTTP client");
}

std::string new_local_token() { return support::random_id::random_uuid_hex(); }

std::optional<SharedCacheSettings> AppState::shared_cache_settings(const config::EnvLookup& env) {
  auto url = non_blank(env, "VELK_CACHE_API_URL");
  auto token = non_blank(env, "VELK_CACHE_TOKEN");
  // One setting without the other counts as neither: a URL alone leaves the cache in memory only.
  if (url && token) {
    support::log::info(kLog, "cache partagé activé");
    return SharedCacheSettings{std::move(*url), std::move(*token)};
  }
  support::log::debug(kLog, "cache partagé désactivé");
  return std::nullopt;
}

AppState AppState::new_local(config::Config config, boost::asio::io_context& io) {
  return new_local(std::move(config), io, config::process_env());
}

AppState AppState::new_local(config::Config config, boost::asio::io_context& io, const config::EnvLookup& env) {
  auto cache = local_cache(io, env);
  auto http = build_client(io, general_client_options(), "Failed to build HTTP client");
  // A calendar-feed client that cannot be built gives way to a default one.
  std::optional<http::Client> ical;
  try {
    ical.emplace(io, feed_client_options());
  } catch (const std::exception&) {
    ical.emplace(build_client(io, http::ClientOptions{}, "Failed to build HTTP client"));
  }
  // The two lifetimes must be read here, before `config` is moved into the state below. `cache` is
  // passed as a copy because the state takes the original afterwards.
  session::SessionStore sessions(cache, session::Lifetime{config.session_ttl, config.session_max_age});
  AppState state{std::move(sessions),
                 std::make_shared<const config::Config>(std::move(config)),
                 std::make_shared<const std::string>(new_local_token()),
                 std::move(http),
                 std::move(*ical),
                 pass_priority::PassPriority(),
                 true,
                 std::move(cache)};
  state.io = &io;
  return state;
}

boost::asio::awaitable<AppState> AppState::new_local_persistent(config::Config config, boost::asio::io_context& io,
                                                               std::filesystem::path data_dir,
                                                               std::shared_ptr<const session::local_session::KeyProvider> key) {
  // This always reads the process environment. The state is complete at this point, so returning
  // it without a key still gives a working, memory-only session store.
  AppState state = new_local(std::move(config), io);
  if (!key) co_return state;
  state.sessions = session::open_persistent(std::move(state.sessions), std::move(data_dir), std::move(key), io);
  co_return state;
}

cache::Cache AppState::local_cache(boost::asio::io_context& io, const config::EnvLookup& env) {
  auto settings = shared_cache_settings(env);
  if (!settings) return cache::Cache::in_memory();
  // The remote cache builds a client from its own default options, separate from the state's two
  // clients and their limits.
  return cache::Cache::in_memory_with_remote(
      cache::remote::RemoteCache(io, std::move(settings->base_url), std::move(settings->token)));
}

}  // namespace velk::context
