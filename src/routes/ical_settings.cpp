#include "src/routes/ical_settings.hpp"

#include <utility>

#include "core/ical.hpp"
#include "core/unicode.hpp"
#include "src/context/app_state.hpp"
#include "src/modules/assos.hpp"
#include "src/modules/ical_feed.hpp"
#include "src/context/request_helpers.hpp"
#include "src/routes/answers.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::ical_settings {

namespace asio = boost::asio;
namespace feed = modules::ical;
using velk_core::json::Object;

namespace {

constexpr std::string_view kNoStore = "private, no-store";

web::Response answer(int status, const Object& value) {
  web::Response out = web::json_answer(status, value);
  out.set_header("Cache-Control", std::string(kNoStore));
  return out;
}

std::string refusal_for(const feed::FeedError& error) {
  switch (error.kind) {
    case feed::FeedError::Kind::Refused:
      return "L'école a refusé cette adresse. Récupère-la à nouveau depuis VAZU.";
    case feed::FeedError::Kind::TooLarge:
      return "Cette adresse renvoie bien trop de données pour un agenda.";
    case feed::FeedError::Kind::Unreachable:
    case feed::FeedError::Kind::Unreadable:
      break;
  }
  return "Cette adresse ne répond pas. Vérifie qu'elle est complète.";
}

}  // namespace

web::Response feed_refusal(std::string_view message) {
  Object body;
  body["error"] = std::string(message);
  body["ok"] = false;
  return answer(400, body);
}

asio::awaitable<web::Response> api_ical_feed_get(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto read = feed::remembered_feed(state.cache, session->user_id);
  const auto remembered = co_await std::move(read);
  const std::string address = remembered ? *remembered : session->ical_url;
  Object body;
  body["configured"] = !address.empty();
  body["url"] = address;
  co_return answer(200, body);
}

asio::awaitable<web::Response> feed_set(context::AppState state, web::Headers headers, std::string user_id,
                                        FeedBody body) {
  const std::string address(velk_core::unicode::trim(body.url));
  if (!modules::assos::valid_ical_url(address)) {
    co_return feed_refusal("Cette adresse ne convient pas : il faut un lien https complet.");
  }
  const std::string domain = velk_core::ical::feed_domain(state.config->pass_url);
  if (!velk_core::ical::feed_is_on_domain(address, domain)) {
    co_return feed_refusal("VELK ne va chercher un agenda que sur " + domain + ". Reprends le lien depuis VAZU.");
  }
  auto download = feed::read_feed(state.ical_client, address);
  const auto text = co_await std::move(download);
  if (!text) co_return feed_refusal(refusal_for(text.error()));
  if (!feed::looks_like_a_calendar(*text)) {
    co_return feed_refusal("Cette adresse répond, mais pas avec un agenda. C'est en général un lien tronqué.");
  }

  auto remember = feed::remember_feed(state.cache, user_id, address);
  co_await std::move(remember);
  auto in_session = remember_in_session(state, std::move(headers), address);
  co_await std::move(in_session);
  auto forget = forget_cached_feed(state, std::move(user_id));
  co_await std::move(forget);

  Object out;
  out["events"] = static_cast<std::uint64_t>(feed::count_events(*text));
  out["ok"] = true;
  co_return answer(200, out);
}

asio::awaitable<web::Response> api_ical_feed_set(context::AppState state, web::Request request) {
  auto load = answers::signed_in_then_body(request, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto body = web::extract::json_body<FeedBody>(request);
  if (!body) co_return std::move(body.error());
  auto task = feed_set(std::move(state), std::move(request.headers), session->user_id, std::move(*body));
  co_return co_await std::move(task);
}

asio::awaitable<web::Response> api_ical_feed_forget(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto forget = feed::forget_feed(state.cache, session->user_id);
  co_await std::move(forget);
  auto blank = remember_in_session(state, request.headers, std::string());
  co_await std::move(blank);
  auto drop = forget_cached_feed(state, session->user_id);
  co_await std::move(drop);
  Object out;
  out["ok"] = true;
  co_return answer(200, out);
}

asio::awaitable<web::Response> api_ical_discover(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto ask = feed::fetch_ical_url(state.http, state.config->addresses.hub_base, state.config->addresses.pass_base,
                                  session->username);
  const auto found = co_await std::move(ask);
  Object out;
  out["ok"] = false;
  if (!found) co_return answer(200, out);
  const std::string address(velk_core::unicode::trim(*found));
  auto set = feed_set(state, request.headers, session->user_id, FeedBody{address});
  const web::Response set_answer = co_await std::move(set);
  if (set_answer.status >= 200 && set_answer.status < 300) {
    out["ok"] = true;
    out["url"] = address;
  }
  co_return answer(200, out);
}

asio::awaitable<void> remember_in_session(context::AppState state, web::Headers headers, std::string address) {
  const auto id = context::get_session_id(headers);
  if (!id) co_return;
  // Read just before the write and change one field, so that the window in
  // which another request's change to the record could be overwritten stays
  // as short as the store allows.
  auto load = state.sessions.get(*id);
  auto session = co_await std::move(load);
  if (!session) co_return;
  session->ical_url = std::move(address);
  auto store = state.sessions.update(*id, std::move(*session));
  co_await std::move(store);
}

asio::awaitable<void> forget_cached_feed(context::AppState state, std::string user_id) {
  auto drop = state.cache.del("ical:" + user_id);
  co_await std::move(drop);
}

}  // namespace velk::routes::ical_settings
