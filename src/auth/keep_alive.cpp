#include "src/auth/keep_alive.hpp"

#include <utility>

#include "src/support/log.hpp"

namespace velk::auth::keep_alive {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "velk::auth::keep_alive";

asio::awaitable<bool> within_quota(const cache::Cache& cache, const std::string& id) {
  // The window is fixed by the first ping; refused pings count too.
  auto count = cache.incr_with_ttl(std::string(kPingCountPrefix) + id, kPingWindowSeconds);
  const std::uint64_t pings = co_await std::move(count);
  co_return pings <= kMaxPingsPerWindow;
}

asio::awaitable<void> touch_pass(const bridge::Reviver& reviver, const std::string& id) {
  // Never released: the marker's lifetime is the spacing of keep-alives.
  auto mark = reviver.cache.try_lock(std::string(kPassTouchPrefix) + id, kPassTouchSeconds);
  const bool taken = co_await std::move(mark);
  if (!taken) co_return;
  // Read again: a revival may have stored a newer bridge meanwhile.
  auto reread = reviver.sessions.get(id);
  auto current = co_await std::move(reread);
  if (!current) co_return;
  auto revival = bridge::revive_bridge(reviver, id, std::move(*current), true);
  auto revived = co_await std::move(revival);
  if (!revived) {
    support::log::debug(kLog, "ping: VAZU n'a pas voulu refaire le pont", {{"error", revived.error().display()}});
  }
}

}  // namespace

asio::awaitable<Ping> ping(const bridge::Reviver& reviver, std::string id, session::UserSession session) {
  auto quota = within_quota(reviver.cache, id);
  const bool allowed = co_await std::move(quota);
  if (!allowed) co_return Ping{Ping::Outcome::OverQuota, std::nullopt};

  auto slide = reviver.sessions.slide(id, std::move(session));
  const auto ttl = co_await std::move(slide);
  if (!ttl) co_return Ping{Ping::Outcome::Kept, std::nullopt};

  auto keep_alive = touch_pass(reviver, id);
  co_await std::move(keep_alive);
  co_return Ping{Ping::Outcome::Kept, ttl};
}

}  // namespace velk::auth::keep_alive
