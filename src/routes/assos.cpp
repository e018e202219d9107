/*
 * Serves the associations' listing, their events, and the administrators' upsert and delete, all
 * kept in the shared cache through the associations module. The handlers hold no state of their
 * own: they check the caller, pass the input on and turn the outcome into JSON, a refusal or a
 * bare status. The two administrator routes check rights at different points, after the body for
 * the upsert and first of all for the delete.
 */
#include "src/routes/assos.hpp"

#include <utility>

#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::assos {

namespace asio = boost::asio;
namespace assos = modules::assos;

namespace {

// The texts name the field that was turned down; IcalUrl takes the return after the switch.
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

asio::awaitable<web::Response> api_assos_list(const cache::Cache& cache, web::Request /*request*/) {
  auto listing = assos::list(cache);
  const auto records = co_await std::move(listing);
  co_return web::json_answer(200, records);
}

asio::awaitable<web::Response> api_assos_events(const cache::Cache& cache, const assos::FeedReader& reader,
                                                web::Request /*request*/) {
  auto gather = assos::all_events(cache, reader);
  const auto events = co_await std::move(gather);
  co_return web::json_answer(200, events);
}

asio::awaitable<web::Response> api_admin_assos_upsert(const cache::Cache& cache, const context::config::Config& config,
                                                      session::UserSession admin, web::Request request) {
  auto body = web::extract::json_body<AssoUpsertBody>(request);
  if (!body) co_return std::move(body.error());
  // A body that cannot be decoded is answered before this check, so even a caller without rights
  // gets the decoding error rather than 403. Nothing has been stored at this point.
  if (!config.is_admin(admin.user_id)) co_return web::status_only(403);

  // The fields are moved out, so the body must not be read after this line. An explicit false
  // stays false; only an absent or null value becomes true.
  assos::AssoInput input{std::move(body->slug), std::move(body->name), std::move(body->color),
                         std::move(body->ical_url), body->active.value_or(true)};
  auto registering = assos::register_asso(cache, std::move(input), admin.user_id);
  const auto record = co_await std::move(registering);
  // The fields' contents are judged during registration, not in this handler, and the first
  // refusal reported is the one answered.
  if (!record) co_return input_refusal(record.error());
  co_return web::json_answer(200, *record);
}

asio::awaitable<web::Response> api_admin_assos_delete(const cache::Cache& cache, const context::config::Config& config,
                                                      session::UserSession admin, web::Request request) {
  if (!config.is_admin(admin.user_id)) co_return web::status_only(403);
  // The path segment is judged as received: no trimming, no case change.
  const std::string slug(request.param("slug"));
  if (!assos::valid_slug(slug)) co_return input_refusal(assos::InputRefusal::Slug);
  auto drop = assos::del(cache, slug);
  co_await std::move(drop);
  // The outcome of the deletion is not looked at, so this handler does not tell a removed
  // association from a slug that was never registered.
  co_return web::status_only(204);
}

}  // namespace velk::routes::assos
