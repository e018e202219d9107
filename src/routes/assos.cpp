#include "src/routes/assos.hpp"

#include <utility>

#include "src/context/app_state.hpp"
#include "src/routes/answers.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::assos {

namespace asio = boost::asio;
namespace assos = modules::assos;

namespace {

// The signed-in caller when an administrator; otherwise the refusal.
asio::awaitable<velk_core::Result<session::UserSession, web::Response>> admin_of(const context::AppState& state,
                                                                                       web::Request& request) {
  auto load = answers::signed_in(request, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return velk_core::err(std::move(session.error()));
  if (!state.config->is_admin(session->user_id)) co_return velk_core::err(web::status_only(403));
  co_return std::move(*session);
}

web::Response input_refusal(assos::InputRefusal refusal) {
  switch (refusal) {
    case assos::InputRefusal::Slug:
      return web::text(400, "Invalid slug");
    case assos::InputRefusal::Name:
      return web::text(400, "Invalid name");
    case assos::InputRefusal::Color:
      return web::text(400, "Invalid color (use #RRGGBB)");
    case assos::InputRefusal::IcalUrl:
      break;
  }
  return web::text(400, "Invalid iCal URL");
}

}  // namespace

asio::awaitable<web::Response> api_assos_list(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto listing = assos::list(state.cache);
  const auto records = co_await std::move(listing);
  co_return web::json_answer(200, records);
}

asio::awaitable<web::Response> api_assos_events(context::AppState state, const assos::FeedReader& reader,
                                                web::Request request) {
  auto load = answers::signed_in(request, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto gather = assos::all_events(state.cache, reader);
  const auto events = co_await std::move(gather);
  co_return web::json_answer(200, events);
}

asio::awaitable<web::Response> api_admin_assos_upsert(context::AppState state, web::Request request) {
  // The session from the head before the body is read; the admin check
  // after the body is decoded, as before.
  auto load = answers::signed_in_then_body(request, state.sessions);
  auto admin = co_await std::move(load);
  if (!admin) co_return std::move(admin.error());
  auto body = web::extract::json_body<AssoUpsertBody>(request);
  if (!body) co_return std::move(body.error());
  if (!state.config->is_admin(admin->user_id)) co_return web::status_only(403);

  assos::AssoInput input{std::move(body->slug), std::move(body->name), std::move(body->color),
                         std::move(body->ical_url), body->active.value_or(true)};
  auto registering = assos::register_asso(state.cache, std::move(input), admin->user_id);
  const auto record = co_await std::move(registering);
  if (!record) co_return input_refusal(record.error());
  co_return web::json_answer(200, *record);
}

asio::awaitable<web::Response> api_admin_assos_delete(context::AppState state, web::Request request) {
  auto check = admin_of(state, request);
  auto admin = co_await std::move(check);
  if (!admin) co_return std::move(admin.error());
  // The path segment is judged as received: no trimming, no case change.
  const std::string slug(request.param("slug"));
  if (!assos::valid_slug(slug)) co_return input_refusal(assos::InputRefusal::Slug);
  auto drop = assos::del(state.cache, slug);
  co_await std::move(drop);
  co_return web::status_only(204);
}

}  // namespace velk::routes::assos
