// The decoding that routes reading a query under a session share.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/answers.hpp"
#include "src/web/extract.hpp"
#include "src/web/message.hpp"

namespace velk::routes {

template <class Query>
struct SignedQuery {
  Query query;
  velk::session::UserSession session;
};

// The query string as `Query` (else its 400 refusal), then the caller's
// session (else a bare 401), in that order. `state` and `request` must
// outlive the awaiting.
template <class Query>
boost::asio::awaitable<velk_core::Result<SignedQuery<Query>, web::Response>> signed_query(const context::AppState& state,
                                                                                          web::Request& request) {
  auto query = web::extract::query<Query>(request);
  if (!query) co_return velk_core::err(std::move(query.error()));
  auto signing_in = answers::signed_in(request, state.sessions);
  auto session = co_await std::move(signing_in);
  if (!session) co_return velk_core::err(std::move(session.error()));
  co_return SignedQuery<Query>{std::move(*query), std::move(*session)};
}

}  // namespace velk::routes
