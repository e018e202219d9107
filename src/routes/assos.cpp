#include "src/routes/assos.hpp"

#include <utility>

#include "core/unicode.hpp"
#include "src/context/app_state.hpp"
#include "src/routes/answers.hpp"
#include "src/session/session.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::assos {

namespace asio = boost::asio;
namespace assos = modules::assos;

namespace {

// The signed-in caller when an administrator; otherwise the refusal.
asio::awaitable<velk_core::Result<session::UserSession, web::Response>> admin_of(const context::AppState& state,
                                                                                       const web::Request& request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  auto session = co_await std::move(load);
  if (!session) co_return velk_core::err(std::move(session.error()));
  if (!state.config->is_admin(session->user_id)) co_return velk_core::err(web::status_only(403));
  co_return std::move(*session);
}

}  // namespace

assos::FeedReader asso_feed_reader(const context::AppState& state) {
  return assos::FeedReader(*state.io, context::with_seams(context::general_client_options(), *state.transport));
}

asio::awaitable<web::Response> api_assos_list(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto listing = assos::list(state.cache);
  const auto records = co_await std::move(listing);
  co_return web::json_answer(200, records);
}

asio::awaitable<web::Response> api_assos_events(context::AppState state, web::Request request) {
  auto load = answers::signed_in(request.headers, state.sessions);
  const auto session = co_await std::move(load);
  if (!session) co_return session.error();
  auto gather = assos::all_events(state.cache, asso_feed_reader(state));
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

  const std::string slug = velk_core::unicode::to_lower(velk_core::unicode::trim(body->slug));
  if (!assos::valid_slug(slug)) co_return web::text(400, "Invalid slug");
  const std::string_view name = velk_core::unicode::trim(body->name);
  if (name.empty() || body->name.size() > kAssoNameMaxBytes) co_return web::text(400, "Invalid name");
  if (!assos::valid_color(body->color)) co_return web::text(400, "Invalid color (use #RRGGBB)");
  if (!assos::valid_ical_url(body->ical_url)) co_return web::text(400, "Invalid iCal URL");

  auto read = assos::get(state.cache, slug);
  const auto existing = co_await std::move(read);
  assos::Asso record;
  record.slug = slug;
  record.name = std::string(name);
  record.color = body->color;
  record.ical_url = body->ical_url;
  record.active = body->active.value_or(true);
  if (existing) {
    record.added_by = existing->added_by;
    record.added_at = existing->added_at;
  } else {
    record.added_by = admin->user_id;
    record.added_at = static_cast<std::int64_t>(session::unix_now());
  }
  auto store = assos::upsert(state.cache, record);
  co_await std::move(store);
  co_return web::json_answer(200, record);
}

asio::awaitable<web::Response> api_admin_assos_delete(context::AppState state, web::Request request) {
  auto check = admin_of(state, request);
  auto admin = co_await std::move(check);
  if (!admin) co_return std::move(admin.error());
  // The path segment is judged as received: no trimming, no case change.
  const std::string slug(request.param("slug"));
  if (!assos::valid_slug(slug)) co_return web::text(400, "Invalid slug");
  auto drop = assos::del(state.cache, slug);
  co_await std::move(drop);
  co_return web::status_only(204);
}

}  // namespace velk::routes::assos
