#include "src/context/request_helpers.hpp"
#include "src/routes/ping.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/unicode.hpp"
#include "src/support/log.hpp"

namespace velk::routes::ping {

namespace {

std::optional<std::string> session_id(const web::Request& request) { return context::get_session_id(request.headers); }

boost::asio::awaitable<bool> within_quota(const context::AppState& state, const std::string& id) {
  // The window is fixed by the first ping; refused pings count too.
  auto count = state.cache.incr_with_ttl(std::string(kPingCountPrefix) + id, kPingWindowSeconds);
  const std::uint64_t pings = co_await std::move(count);
  co_return pings <= kMaxPingsPerWindow;
}

boost::asio::awaitable<void> touch_pass(const context::AppState& state, const std::string& id, velk::auth::bridge::BridgeSetup setup) {
  // Never released: the marker's lifetime is the spacing of keep-alives.
  auto mark = state.cache.try_lock(std::string(kPassTouchPrefix) + id, kPassTouchSeconds);
  const bool taken = co_await std::move(mark);
  if (!taken) co_return;
  // Read again: a revival may have stored a newer bridge meanwhile.
  auto reread = state.sessions.get(id);
  auto current = co_await std::move(reread);
  if (!current) co_return;
  auto revival = velk::auth::bridge::revive_bridge(state, id, std::move(*current), true, std::move(setup));
  auto revived = co_await std::move(revival);
  // A refusal here is the next data request's business: it meets the same
  // failure and answers it.
  if (!revived) support::log::debug("ping", "ping: VAZU n'a pas voulu refaire le pont", {{"error", revived.error().display()}});
}

// The status of the ping, and the renewed lifetime when the cookie goes out.
struct Outcome {
  int status;
  std::optional<std::uint64_t> cookie_max_age;
};

boost::asio::awaitable<Outcome> handle(const context::AppState& state, std::string id, velk::auth::bridge::BridgeSetup setup) {
  auto load = state.sessions.get(id);
  auto session = co_await std::move(load);
  if (!session) co_return Outcome{401, std::nullopt};

  auto quota = within_quota(state, id);
  const bool allowed = co_await std::move(quota);
  if (!allowed) co_return Outcome{429, std::nullopt};

  auto slide = state.sessions.slide(id, std::move(*session));
  const auto ttl = co_await std::move(slide);
  // Past its maximum age the session is left to run out.
  if (!ttl) co_return Outcome{204, std::nullopt};

  auto keep_alive = touch_pass(state, id, std::move(setup));
  co_await std::move(keep_alive);
  co_return Outcome{204, ttl};
}

}  // namespace

boost::asio::awaitable<web::Response> api_session_ping(const context::AppState& state,
                                                       const velk::auth::bridge::BridgeSetup& setup, web::Request request) {
  const auto id = session_id(request);
  if (!id) co_return web::status_only(401);
  auto handling = handle(state, *id, setup);
  const Outcome outcome = co_await std::move(handling);
  web::Response res = web::status_only(outcome.status);
  if (outcome.cookie_max_age) res.add_header("Set-Cookie", context::session_cookie(*id, *outcome.cookie_max_age, state.local));
  co_return res;
}

}  // namespace velk::routes::ping
