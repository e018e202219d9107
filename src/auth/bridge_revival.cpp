/*
 * Lets one task per session id redo the hand-over while the others poll for its result.
 * revive_bridge chooses the path: the lock's winner runs rebuild_bridge and then deletes the lock,
 * while a loser goes through wait_for_revive and rebuilds by itself if that yields nothing. The
 * session store carries the new record between tasks and the cache lock shows that a rebuild is
 * under way, so the record must be stored before the lock is released.
 */
#include "src/auth/bridge_revival.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/support/log.hpp"

namespace velk::auth::bridge {

namespace {

constexpr std::string_view kLog = "velk::auth::bridge_revival";

// Winner and waiters must build the same key: the id "abc" gives "bridgerevive:abc".
std::string lock_key(std::string_view session_id) { return std::string(kReviveLockPrefix) + std::string(session_id); }

// A record whose token differs from the caller's is the winner's work; the
// same token (or none) means nothing has been rebuilt yet.
bool shows_new_bridge(const std::optional<session::UserSession>& record, const std::string& caller_asp_token) {
  return record && !record->asp_token.empty() && record->asp_token != caller_asp_token;
}

}  // namespace

boost::asio::awaitable<Revived> rebuild_bridge(Reviver reviver, std::string session_id, session::UserSession session,
                                               bool keepalive) {
  if (keepalive) {
    support::log::debug(kLog, "keep-alive: re-initializing bridge");
  } else {
    support::log::warn(kLog, "classic ASP session expired, re-initializing bridge...");
  }
  auto hand_over = reviver.setup(session.auth);
  auto outcome = co_await std::move(hand_over);
  // A failed hand-over returns before anything is written, so the stored record keeps its old
  // token and waiters do not take it for a new bridge.
  if (!outcome) co_return velk_core::err(std::move(outcome).error());

  session::UserSession refreshed = std::move(session);
  refreshed.asp_token = std::move(outcome->token);
  // Through the copy-on-write handle: whoever still holds the old record
  // keeps the old cookie set.
  session::AuthSessionInner& cookies = refreshed.auth.make_mut();
  cookies.cookies = std::move(outcome->cookies);
  // Must follow the replacement of the map, or the header would still describe the old cookies.
  cookies.update_cookie_header();

  // The store is awaited before returning, because revive_bridge deletes the lock next and waiters
  // then take their last look.
  if (!session_id.empty()) {
    auto store = reviver.sessions.update(session_id, refreshed);
    co_await std::move(store);
  }
  co_return refreshed;
}

boost::asio::awaitable<std::optional<session::UserSession>> wait_for_revive(Reviver reviver, std::string session_id,
                                                                            std::string caller_asp_token) {
  // The default wait of 45 s is shorter than the lock's 90 s, so a waiter stops before an
  // abandoned lock expires.
  const auto deadline = std::chrono::steady_clock::now() + reviver.timing.give_up;
  const std::string key = lock_key(session_id);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto look = reviver.sessions.get(session_id);
    auto record = co_await std::move(look);
    if (shows_new_bridge(record, caller_asp_token)) co_return record;

    auto held = reviver.cache.exists(key);
    if (!co_await std::move(held)) {
      // The winner may have stored its record just before letting go.
      auto last_look = reviver.sessions.get(session_id);
      auto last = co_await std::move(last_look);
      if (shows_new_bridge(last, caller_asp_token)) co_return last;
      co_return std::nullopt;
    }
    // Checked after the looks, so the record is read at least once even with a zero wait.
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(reviver.timing.poll);
    auto tick = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(tick);
  }
}

boost::asio::awaitable<Revived> revive_bridge(Reviver reviver, std::string session_id, session::UserSession session,
                                              bool keepalive) {
  if (session_id.empty()) {
    auto alone = rebuild_bridge(reviver, session_id, std::move(session), keepalive);
    co_return co_await std::move(alone);
  }
  const std::string key = lock_key(session_id);
  auto take = reviver.cache.try_lock(key, kReviveLockTtlSeconds);
  if (co_await std::move(take)) {
    auto rebuild = rebuild_bridge(reviver, session_id, std::move(session), keepalive);
    // The outcome is kept until the lock is deleted, on failure as well; waiters then find no lock
    // and an unchanged token, and stop waiting at once.
    Revived outcome = co_await std::move(rebuild);
    auto release = reviver.cache.del(key);
    co_await std::move(release);
    co_return outcome;
  }

  // `session` is not moved here, since the fallback below still needs it.
  auto wait = wait_for_revive(reviver, session_id, session.asp_token);
  auto adopted = co_await std::move(wait);
  if (adopted) co_return std::move(*adopted);
  // Nothing came of the wait (the winner failed, or vanished with its
  // lock): try once by ourselves, leaving the lock alone.
  auto rebuild = rebuild_bridge(reviver, session_id, std::move(session), keepalive);
  co_return co_await std::move(rebuild);
}

}  // namespace velk::auth::bridge
