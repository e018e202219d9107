/*
 * Accepts a whole course catalogue as a JSON array and hands it to the catalogue module, which
 * stores it in the cache. Control passes through identity, body, rights and size in that order,
 * and each step ends the request by itself when it fails. The module reports how many entries it
 * kept, and that number decides between the final refusal and success.
 */
#include "src/routes/catalog.hpp"

#include <string>
#include <vector>

#include "core/json.hpp"
#include "src/context/request_helpers.hpp"
#include "src/modules/fpc.hpp"
#include "src/support/log.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"
#include "src/web/router.hpp"

namespace velk::routes::catalog {

namespace asio = boost::asio;
namespace json = velk_core::json;
using velk::modules::fpc::UeListEntry;

namespace {

constexpr std::string_view kLog = "velk::routes::catalog";

}  // namespace

asio::awaitable<web::Response> api_admin_catalog(const cache::Cache& cache, const context::config::Config& config,
                                                 std::optional<gates::SignedIn> who, web::Request request) {
  // Who asks (the outbox token or a session) comes from the head, before
  // the body is read; whether a session may comes after its decoding.
  const bool by_token = context::bearer_matches(request, config.signal_outbox_token);
  // Stays empty for a caller with the token. The later rights check depends on this: an empty id
  // means no administrator check, so it must be filled for every caller that comes in by session.
  std::optional<std::string> user_id;
  if (!by_token) {
    if (!who) co_return web::status_only(401);
    user_id = std::move(who->session.user_id);
  }
  // The body is not there until this read is done; it gives back a response only when the reading
  // was refused, and decoding has to follow it.
  auto reading = web::read_body(request);
  auto refused = co_await std::move(reading);
  if (refused) co_return std::move(*refused);
  auto body = web::extract::json_body_as<std::vector<UeListEntry>>(request);
  if (!body) co_return std::move(body.error());
  if (user_id && !config.is_admin(*user_id)) co_return web::status_only(403);
  // Taken before the list is moved into the module, since both the size check and the log line
  // need it.
  const std::size_t received = body->size();
  // Exactly 5000 entries pass and 5001 do not; an empty array is refused before the module is
  // called.
  if (received == 0 || received > kMaxCatalogEntries) co_return web::text(400, "catalogue vide ou trop gros");

  auto seeding = modules::fpc::seed_catalog(cache, std::move(*body));
  const std::size_t stored = co_await std::move(seeding);
  // Normalisation may drop entries, so a list that was not empty can still end with nothing
  // stored.
  if (stored == 0) co_return web::text(400, "aucune UE après normalisation");
  support::log::info(kLog, "FPC catalog seeded: " + std::to_string(stored) + " entries",
            {{"received", std::to_string(received)}});
  json::Object answer = {{"seeded", stored}};
  co_return web::json_answer(200, answer);
}

}  // namespace velk::routes::catalog
