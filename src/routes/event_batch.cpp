/*
 * Answers two questions about timetable events: who attends one event, and the details of many
 * events at once. The roster route reads from the cache alone and marks its answers as not to be
 * stored, refusals by the schedule module included. The batch route parses its list, checks its
 * length, and reads the details through the student's intranet session; a failure there goes
 * through the shared handling, which may also drop the session.
 */
#include "src/routes/event_batch.hpp"

#include <map>

#include "core/json_head.hpp"
#include "src/routes/answers.hpp"
#include "src/routes/events.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"
#include "src/web/router.hpp"

namespace velk::routes::event_batch {

namespace asio = boost::asio;
namespace json = velk_core::json;

namespace {

// The roster as JSON, where `known` tells an empty roster from one that has not been learnt yet.
struct RosterAnswer {
  // Left out of the JSON when empty: a known roster without members sends "count": 0, while an
  // unknown one sends no count at all.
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
  // Set in the one helper that both the roster and its refusal go through, so neither can be sent
  // without it.
  response.set_header("cache-control", "private, no-store");
  return response;
}

}  // namespace

asio::awaitable<web::Response> api_event_roster(const cache::Cache& cache, session::UserSession session,
                                                web::Request request) {
  auto ref = routes::events::event_ref_query(request);
  // A query that does not name an event is answered with its own refusal, which does not go
  // through the private helper.
  if (!ref) co_return std::move(ref.error());

  auto reading = schedule::read_event_roster(cache, session.user_id, std::move(ref->id), std::move(ref->day));
  auto roster = co_await std::move(reading);
  // No roster means that the event is not this student's; an event of theirs with an unknown
  // roster is a 200 with `known` false.
  if (!roster) {
    json::Object refusal = {{"error", "not your event"}, {"ok", false}};
    co_return private_json(404, json::dump(refusal));
  }
  RosterAnswer answer;
  answer.known = roster->known;
  // The size has to be read before the next line moves the members away, or the count would be
  // wrong.
  if (roster->known) answer.count = roster->members.size();
  answer.members = std::move(roster->members);
  co_return private_json(200, json::to_string(answer));
}

asio::awaitable<web::Response> api_events_batch(const schedule::Handles& handles,
                                                const schedule::WeekServices& services,
                                                const session::SessionStore& sessions, const context::Mode& mode,
                                                gates::SignedIn who, web::Request request) {
  // The limit goes to the parser as well, yet the length is still checked below once the items are
  // there.
  auto parsing = web::extract::json_array_off_loop(request, kMaxBatchItems);
  std::optional<web::extract::JsonItems> items = co_await std::move(parsing);
  // Two layers are opened in turn: an empty optional means that the parsing gave no outcome, hence
  // 500, while an outcome holding an error carries the response to send.
  if (!items) co_return web::status_only(500);
  if (!*items) co_return std::move(items->error());
  // Counted as sent: duplicates and invalid items weigh as much as the rest.
  if ((*items)->size() > kMaxBatchItems) co_return web::text(413, std::string(kBatchTooLarge));
  // The length check must stay ahead of this call, as it bounds how many targets one request can
  // ask for. The session is moved in, so it cannot be used after this line.
  auto reading = schedule::read_event_batch(handles, services, who.session_id, std::move(who.session),
                                            schedule::batch_detail_targets(**items));
  auto details = co_await std::move(reading);
  if (!details) {
    // Takes the request's headers rather than the moved session, since the session to drop is
    // found through the cookie.
    auto failing = answers::pass_failure(sessions, mode, request.headers, std::move(details).error());
    co_return co_await std::move(failing);
  }
  // Reached only when the read as a whole succeeded; its result is serialised as it was returned.
  co_return web::json_answer(200, *details);
}

}  // namespace velk::routes::event_batch
