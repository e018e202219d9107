#include "src/routes/ical_token.hpp"

#include <utility>

#include "core/json.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/answers.hpp"
#include "src/routes/auth.hpp"
#include "src/support/random_id.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::ical_token {

namespace asio = boost::asio;
using velk_core::json::Object;

std::string feed_address(std::string_view token) { return "/ical/" + std::string(token) + ".ics"; }

namespace {

// The token that "ical_user:" + user id names, if any.
asio::awaitable<std::optional<std::string>> named_token(cache::Cache cache, std::string user_id) {
  auto read = cache.get<std::string>(std::string(modules::ical::kFeedUserPrefix) + user_id);
  co_return co_await std::move(read);
}

}  // namespace

asio::awaitable<web::Response> api_ical_token(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  const std::string user_key = std::string(modules::ical::kFeedUserPrefix) + session->user_id;

  auto read = named_token(state.cache, session->user_id);
  const auto current = co_await std::move(read);
  std::string token;
  if (current) {
    auto check = state.cache.exists(std::string(modules::ical::kFeedTokenPrefix) + *current);
    const bool live = co_await std::move(check);
    if (live) {
      token = *current;
    } else {
      // The snapshot is gone: the name goes too, and a new token is made.
      auto drop = state.cache.del(user_key);
      co_await std::move(drop);
    }
  }
  if (token.empty()) {
    token = support::random_id::new_uuid();
    const modules::ical::FeedTokenSnapshot snapshot{session->asp_token, session->auth, session->group_id, session->user_id};
    auto store = state.cache.set(std::string(modules::ical::kFeedTokenPrefix) + token, snapshot, modules::ical::kFeedTokenTtlSeconds);
    co_await std::move(store);
    auto name = state.cache.set(user_key, token, modules::ical::kFeedTokenTtlSeconds);
    co_await std::move(name);
  }
  Object body;
  body["url"] = feed_address(token);
  co_return web::json_answer(200, body);
}

asio::awaitable<web::Response> api_ical_revoke(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  const std::string user_key = std::string(modules::ical::kFeedUserPrefix) + session->user_id;
  auto read = named_token(state.cache, session->user_id);
  const auto current = co_await std::move(read);
  if (current) {
    auto drop = state.cache.del(std::string(modules::ical::kFeedTokenPrefix) + *current);
    co_await std::move(drop);
  }
  auto unname = state.cache.del(user_key);
  co_await std::move(unname);
  Object body;
  body["revoked"] = true;
  co_return web::json_answer(200, body);
}

}  // namespace velk::routes::ical_token
