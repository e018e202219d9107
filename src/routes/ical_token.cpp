/*
 * Answers the two calendar feed calls of a signed-in student by handing the cache and session data
 * to the feed module and wrapping the outcome in a small JSON object. Issuing consumes the whole
 * session, while revoking needs only the user id.
 */
#include "src/routes/ical_token.hpp"

#include <utility>

#include "core/json.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::ical_token {

namespace asio = boost::asio;
using velk_core::json::Object;

std::string feed_address(std::string_view token) { return "/ical/" + std::string(token) + ".ics"; }

asio::awaitable<web::Response> api_ical_token(const cache::Cache& cache, session::UserSession session,
                                              web::Request /*request*/) {
  auto issuing = modules::ical::issue_feed_token(cache, std::move(session));
  const std::string token = co_await std::move(issuing);
  Object body;
  body["url"] = feed_address(token);
  co_return web::json_answer(200, body);
}

asio::awaitable<web::Response> api_ical_revoke(const cache::Cache& cache, session::UserSession session,
                                               web::Request /*request*/) {
  auto revoking = modules::ical::revoke_feed_token(cache, session.user_id);
  // Nothing the revocation returns is looked at, so the body says true whenever this await ends
  // without throwing.
  co_await std::move(revoking);
  Object body;
  body["revoked"] = true;
  co_return web::json_answer(200, body);
}

}  // namespace velk::routes::ical_token
