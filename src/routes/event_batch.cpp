#include "src/routes/event_batch.hpp"

#include <map>
#include <unordered_set>

#include "core/json_head.hpp"
#include "core/roster.hpp"
#include "src/auth/pass_health.hpp"
#include "src/context/request_helpers.hpp"
#include "src/modules/annuaire.hpp"
#include "src/routes/signed_query.hpp"
#include "src/routes/events.hpp"
#include "src/support/blocking.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"
#include "src/web/router.hpp"

namespace velk::routes::event_batch {

namespace asio = boost::asio;
namespace json = velk_core::json;
using modules::annuaire::AnnuaireEntry;

namespace {

// The text of an item's member when it is a JSON string; empty otherwise.
std::string text_member(const json::Value& item, const char* name) {
  const auto found = item.find(name);
  if (found == item.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// A body past this is parsed on the blocking-work pool, off the event loop.
constexpr std::size_t kInlineParseBytes = 64 * 1024;

// The body as a list of JSON values, or the extractor's refusal. Reading
// stops one item past the batch cap: the items after it are never built.
velk_core::Result<std::vector<json::Value>, web::Response> json_array_body(const web::Request& request) {
  if (!web::extract::is_json(request)) return velk_core::err(web::extract::json_type_refusal());
  auto value = json::parse_array_head(request.body, kMaxBatchItems);
  if (!value) return velk_core::err(web::extract::json_syntax_refusal(value.error().message));
  if (!value->is_array()) {
    return velk_core::err(
        web::extract::json_data_refusal(std::string("invalid type: ") + value->type_name() + ", expected a sequence"));
  }
  std::vector<json::Value> items;
  items.reserve(value->size());
  for (auto& item : *value) items.push_back(std::move(item));
  return items;
}

struct RosterAnswer {
  std::optional<std::size_t> count;
  bool known = false;
  std::vector<velk_core::roster::RosterMember> members;
  bool ok = true;

  static constexpr std::string_view json_name = "RosterAnswer";
  static constexpr auto json_fields() {
    using json::field;
    return std::tuple{field("count", &RosterAnswer::count).skip_if(&json::is_none<std::optional<std::size_t>>),
                      field("known", &RosterAnswer::known), field("members", &RosterAnswer::members),
                      field("ok", &RosterAnswer::ok)};
  }
};

// Names of other students: never kept by a browser or a proxy.
web::Response private_json(int status, std::string body) {
  web::Response response = web::json_text(status, std::move(body));
  response.set_header("cache-control", "private, no-store");
  return response;
}

}  // namespace

std::vector<schedule::DetailTarget> batch_detail_targets(const std::vector<json::Value>& items) {
  std::vector<schedule::DetailTarget> targets;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string id = text_member(item, "id");
    std::string day = text_member(item, "date");
    if (!routes::events::valid_event_id(id) || !routes::events::valid_event_day(day)) continue;
    std::string key = schedule::detail_key(id, day);
    if (!seen.insert(key).second) continue;
    targets.push_back({std::move(key), std::move(id), std::move(day)});
  }
  return targets;
}

asio::awaitable<web::Response> api_event_roster(context::AppState state, web::Request request) {
  auto lookup = context::get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  auto ref = routes::events::event_ref_query(request);
  if (!ref) co_return std::move(ref.error());

  auto owned_read = state.cache.set_is_member(std::string(schedule::kOwnedEventsPrefix) + session->user_id, ref->id);
  if (!co_await std::move(owned_read)) {
    json::Object refusal = {{"error", "not your event"}, {"ok", false}};
    co_return private_json(404, json::dump(refusal));
  }

  auto read = schedule::read_roster_sources(state.cache, schedule::detail_key(ref->id, ref->day));
  schedule::RosterSources sources = co_await std::move(read);
  RosterAnswer answer;
  if (sources.detail) {
    static const std::vector<AnnuaireEntry> kNobody;
    answer.known = true;
    answer.members = velk_core::roster::resolve_roster(sources.detail->learners,
                                                       sources.directory ? *sources.directory : kNobody);
    answer.count = answer.members.size();
  }
  co_return private_json(200, json::to_string(answer));
}

asio::awaitable<web::Response> api_events_batch(context::AppState state, schedule::WeekServices services, web::Request request) {
  // The session comes first, from the head: without one the body is never
  // read.
  auto lookup = context::get_user_session(request.headers, state.sessions);
  auto found_session = co_await std::move(lookup);
  if (!found_session) co_return web::status_only(401);
  auto reading_body = web::read_body(request);
  auto refused = co_await std::move(reading_body);
  if (refused) co_return std::move(*refused);
  using Items = velk_core::Result<std::vector<json::Value>, web::Response>;
  std::optional<Items> items;
  if (request.body.size() <= kInlineParseBytes) {
    items.emplace(json_array_body(request));
  } else {
    auto parsing = support::blocking::run([&request] { return std::optional<Items>(json_array_body(request)); },
                                          std::optional<Items>());
    items = co_await std::move(parsing);
    if (!items) co_return web::status_only(500);
  }
  if (!*items) co_return std::move(items->error());
  // Counted as sent: duplicates and invalid items weigh as much as the rest.
  if ((*items)->size() > kMaxBatchItems) co_return web::text(413, std::string(kBatchTooLarge));
  const std::string session_id = context::get_session_id(request.headers).value_or("");
  auto reading = schedule::read_event_batch(state, std::move(services), session_id, std::move(*found_session),
                                  batch_detail_targets(**items));
  auto details = co_await std::move(reading);
  if (!details) {
    auto respond = velk::auth::pass_health::respond(
        state.sessions, session_id, velk::auth::pass_health::PassFailure::from(std::move(details).error()),
        state.local);
    co_return co_await std::move(respond);
  }
  co_return web::json_answer(200, *details);
}

}  // namespace velk::routes::event_batch
