/*
 * Builds the 303 redirect and resolves a request to its session id and stored record, the two
 * helpers on which the gate runner relies.
 */
#include "src/routes/gates.hpp"

#include <utility>

#include "src/context/request_helpers.hpp"

namespace velk::routes::gates {

namespace asio = boost::asio;

web::Response see_other(std::string location) {
  web::Response response = web::status_only(303);
  response.set_header("location", std::move(location));
  return response;
}

asio::awaitable<std::optional<SignedIn>> signed_in(web::Request& request, const session::SessionStore& store) {
  auto id = context::get_session_id(request.headers);
  // Without an id there is nothing to look up, so the session store is not read.
  if (!id) co_return std::nullopt;
  auto reading = context::get_user_session(request, store);
  auto session = co_await std::move(reading);
  if (!session) co_return std::nullopt;
  // Built in place in the answer: the record is moved once.
  std::optional<SignedIn> who(std::in_place, std::move(*id), std::move(*session));
  co_return std::move(who);
}

}  // namespace velk::routes::gates
