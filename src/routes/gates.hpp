// The checks a route row declares, run before its handler: whether the
// caller must be signed in, what a signed-out caller gets, and where the
// query and the body come in that order. They are the one place that order
// is written; a handler receives what its row's gate admitted (the
// signed-in session, the decoded query) as parameters.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/session/session.hpp"
#include "src/web/extract.hpp"
#include "src/web/message.hpp"
#include "src/web/router.hpp"

namespace velk::routes::gates {

enum class Gate {
  // Nothing is checked; the handler's own rules decide (a token, a feed).
  none,
  // The caller's session when there is one; nobody is refused.
  visitor,
  // A live session, else a bare 401.
  session,
  // A live session from the head, else a bare 401 with the body unread;
  // then the body, else the refusal of its reading.
  session_then_body,
  // The query decoded, else its 400; then a live session, else a bare 401.
  query_then_session,
  // A signed-in page: a live session, else 303 to the login page "/".
  page,
};

// A gate that reads the session.
constexpr bool reads_session(Gate gate) { return gate != Gate::none; }
// A gate that refuses a caller without a session.
constexpr bool requires_session(Gate gate) { return gate != Gate::none && gate != Gate::visitor; }

// A signed-in request: the cookie's id and its stored record.
struct SignedIn {
  std::string session_id;
  session::UserSession session;
};

// A handler's decoded query string. Under every gate but
// `query_then_session` it is decoded after the session checks, so a
// signed-out caller gets the 401 (or the 303) first.
template <class Q>
struct Query {
  Q value;
  const Q* operator->() const { return &value; }
  Q* operator->() { return &value; }
  const Q& operator*() const { return value; }
  Q& operator*() { return value; }
};

// What a handler that takes no query is given in its place.
struct NoQuery {};

template <class Q>
struct Admitted {
  std::optional<SignedIn> who;
  std::optional<Q> query;
};

// 303 with the location.
web::Response see_other(std::string location);
// Every signed-out page answer goes to the login page.
inline web::Response to_login() { return see_other("/"); }

// The request's signed-in session, none without a cookie or a stored
// record. `request` and `store` must outlive the awaiting.
boost::asio::awaitable<std::optional<SignedIn>> signed_in(web::Request& request, const session::SessionStore& store);

// Runs `gate` over `request`, decoding `Q` unless it is `NoQuery`, into
// `admitted` (the caller's, which the handler then reads in place rather
// than through a move of the session record at each step): none, or the
// answer of its first refusal. `request`, `store` and `admitted` must
// outlive the awaiting.
template <class Q>
boost::asio::awaitable<std::optional<web::Response>> admit(Gate gate, web::Request& request,
                                                           const session::SessionStore* store, Admitted<Q>& admitted) {
  auto decode = [&]() -> std::optional<web::Response> {
    if constexpr (!std::is_same_v<Q, NoQuery>) {
      auto query = web::extract::query<Q>(request);
      if (!query) return std::move(query.error());
      admitted.query.emplace(std::move(*query));
    }
    return std::nullopt;
  };
  if (gate == Gate::query_then_session) {
    if (auto refused = decode()) co_return std::move(refused);
  }
  if (reads_session(gate)) {
    auto reading = signed_in(request, *store);
    admitted.who = co_await std::move(reading);
    if (!admitted.who && requires_session(gate)) {
      co_return gate == Gate::page ? to_login() : web::status_only(401);
    }
  }
  if (gate == Gate::session_then_body) {
    auto reading = web::read_body(request);
    auto refused = co_await std::move(reading);
    if (refused) co_return std::move(refused);
  }
  if (gate != Gate::query_then_session) {
    if (auto refused = decode()) co_return std::move(refused);
  }
  co_return std::nullopt;
}

}  // namespace velk::routes::gates
