// Bringing a lost classic-ASP bridge back from the intranet cookies, without
// a new sign-on, and the retry rule every classic-ASP call runs under.
//
// Among all tasks that find one session's bridge lost at the same moment, one
// rebuilds it under a cache lock and the others wait for the record it
// stores, so the intranet sees a single hand-over per session however many
// requests failed together.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/auth/pass_health.hpp"
#include "src/session/pass_session.hpp"
#include "src/session/session.hpp"
#include "src/cache/cache.hpp"
#include "src/context/models.hpp"

namespace velk::auth::bridge {

// What the intranet's hand-over gives: the classic-ASP token and the whole
// cookie set the intranet then holds for the student.
struct HandOver {
  std::string token;
  session::CookieMap cookies;
};

// The bridge set-up: runs the hand-over with the session's intranet cookies.
// Fails with `SessionLost` when the intranet no longer knows the session.
using BridgeSetup = std::function<boost::asio::awaitable<velk_core::Result<HandOver, context::models::ApiError>>(session::AuthSession)>;

inline constexpr std::string_view kReviveLockPrefix = "bridgerevive:";
// Outlives any rebuild, so a task cancelled mid-rebuild frees the session
// after a while.
inline constexpr std::uint64_t kReviveLockTtlSeconds = 90;

struct ReviveTiming {
  // How long a task waits for another one's rebuild before it runs its own.
  std::chrono::milliseconds give_up{45'000};
  std::chrono::milliseconds poll{250};
};

// What a revival works with: the session store and the cache, and the
// set-up to run. Cheap to copy; every operation keeps its own copy. The
// sessions' keep-alive takes it too, as the route table's service.
struct Reviver {
  session::SessionStore sessions;
  cache::Cache cache;
  BridgeSetup setup;
  ReviveTiming timing{};
};

using Revived = velk_core::Result<session::UserSession, context::models::ApiError>;

// Runs the set-up and stores the new token and cookie set in a copy of
// `session` (other fields unchanged), written back with `update` when the
// id is not empty. `keepalive` only changes the log line.
boost::asio::awaitable<Revived> rebuild_bridge(Reviver reviver, std::string session_id, session::UserSession session,
                                               bool keepalive);

// The record another task has stored with a new token, or nothing once its
// lock is gone or the wait has lasted too long.
boost::asio::awaitable<std::optional<session::UserSession>> wait_for_revive(Reviver reviver, std::string session_id,
                                                                            std::string caller_asp_token);

// Single flight per session id: rebuilds under the lock, or adopts the
// winner's record; rebuilds alone when the wait gave nothing. An empty id
// rebuilds at once, takes no lock and stores nothing.
boost::asio::awaitable<Revived> revive_bridge(Reviver reviver, std::string session_id, session::UserSession session,
                                              bool keepalive);

struct BridgeFailure {
  enum class Kind {
    // The call met a lost bridge and the revival failed.
    Revive,
    // The call failed otherwise, or failed again after a revival.
    Call,
  };
  Kind kind;
  context::models::ApiError error;
};

template <class T>
struct Retried {
  T value;
  // The record after a revival; the caller's record is stale then.
  std::optional<session::UserSession> refreshed;
};

// The intranet call: gets its own copy of the record to use.
template <class T>
using BridgeCall = std::function<boost::asio::awaitable<velk_core::Result<T, context::models::ApiError>>(session::UserSession)>;

namespace detail {

// Binds the call's awaitable before awaiting it: a temporary with a
// destructor inside a co_await expression is not safe on our compiler.
template <class T>
boost::asio::awaitable<velk_core::Result<T, context::models::ApiError>> run_call(const BridgeCall<T>& call,
                                                                        session::UserSession session) {
  auto task = call(std::move(session));
  co_return co_await std::move(task);
}

}  // namespace detail

// Call; on a lost bridge revive once and call once more. Never a second
// revival, whatever the repeated call gives.
template <class T>
boost::asio::awaitable<velk_core::Result<Retried<T>, BridgeFailure>> call_with_bridge_retry(
    Reviver reviver, std::string session_id, session::UserSession session, BridgeCall<T> call) {
  using Out = velk_core::Result<Retried<T>, BridgeFailure>;
  auto first_task = detail::run_call<T>(call, session);
  auto first = co_await std::move(first_task);
  if (first) co_return Out(Retried<T>{std::move(*first), std::nullopt});
  if (!first.error().is_session_lost()) co_return velk_core::err(BridgeFailure{BridgeFailure::Kind::Call, first.error()});

  auto revival = revive_bridge(reviver, session_id, std::move(session), false);
  auto revived = co_await std::move(revival);
  if (!revived) co_return velk_core::err(BridgeFailure{BridgeFailure::Kind::Revive, revived.error()});

  auto second_task = detail::run_call<T>(call, *revived);
  auto second = co_await std::move(second_task);
  if (!second) co_return velk_core::err(BridgeFailure{BridgeFailure::Kind::Call, second.error()});
  co_return Out(Retried<T>{std::move(*second), std::move(*revived)});
}

// The same rule; a failure becomes the route's answer (401 and the session
// dropped for a lost session, 502 otherwise).
template <class T>
boost::asio::awaitable<velk_core::Result<Retried<T>, pass_health::PassAnswer>> with_bridge_retry(
    Reviver reviver, std::string session_id, session::UserSession session, BridgeCall<T> call) {
  auto retry = call_with_bridge_retry<T>(reviver, session_id, std::move(session), std::move(call));
  auto outcome = co_await std::move(retry);
  if (outcome) co_return std::move(*outcome);
  auto answering = pass_health::respond(reviver.sessions, session_id,
                                        pass_health::PassFailure::from(outcome.error().error));
  const pass_health::PassAnswer answer = co_await std::move(answering);
  co_return velk_core::err(answer);
}

}  // namespace velk::auth::bridge
