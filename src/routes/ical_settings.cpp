/*
 * Connects the four feed-address routes to the modules behind them and shapes each result as a
 * small JSON object. These objects go out through `answer`, which forbids storing them, since some
 * carry the feed's address. Showing reads the remembered address; setting, forgetting and
 * discovering are done by the settings module, under the caller's session id and user id.
 */
#include "src/routes/ical_settings.hpp"

#include <utility>

#include "src/modules/ical_feed.hpp"
#include "src/modules/ical_settings.hpp"
#include "src/web/answers.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::ical_settings {

namespace asio = boost::asio;
namespace settings = modules::ical_settings;
using velk_core::json::Object;

namespace {

constexpr std::string_view kNoStore = "private, no-store";

web::Response answer(int status, const Object& value) {
  web::Response out = web::json_answer(status, value);
  out.set_header("Cache-Control", std::string(kNoStore));
  return out;
}

}  // namespace

asio::awaitable<web::Response> api_ical_feed_get(const cache::Cache& cache, session::UserSession session,
                                                 web::Request /*request*/) {
  auto read = modules::ical::remembered_feed(cache, session.user_id);
  const auto remembered = co_await std::move(read);
  // A remembered address wins even when it is empty: "configured" is then false and the session's
  // own address is not tried.
  const std::string address = remembered ? *remembered : session.ical_url;
  Object body;
  body["configured"] = !address.empty();
  body["url"] = address;
  co_return answer(200, body);
}

asio::awaitable<web::Response> api_ical_feed_set(const settings::FeedServices& services, gates::SignedIn who,
                                                 web::Request request) {
  auto body = web::extract::json_body<FeedBody>(request);
  // A body that does not decode is answered with the extractor's own refusal, not with the "ok"
  // and "error" object used below.
  if (!body) co_return std::move(body.error());
  auto setting = settings::set_feed(services, who.session_id, who.session.user_id, std::move(body->url));
  const auto events = co_await std::move(setting);
  Object out;
  if (!events) {
    out["error"] = events.error();
    out["ok"] = false;
    co_return answer(400, out);
  }
  out["events"] = static_cast<std::uint64_t>(*events);
  out["ok"] = true;
  co_return answer(200, out);
}

asio::awaitable<web::Response> api_ical_feed_forget(const settings::FeedServices& services, gates::SignedIn who,
                                                    web::Request /*request*/) {
  auto forgetting = settings::forget_feed(services, who.session_id, who.session.user_id);
  co_await std::move(forgetting);
  Object out;
  out["ok"] = true;
  co_return answer(200, out);
}

asio::awaitable<web::Response> api_ical_discover(const settings::FeedServices& services, gates::SignedIn who,
                                                 web::Request /*request*/) {
  auto discovering = settings::discover_feed(services, who.session_id, who.session.user_id, who.session.username);
  const auto address = co_await std::move(discovering);
  Object out;
  // Finding no address still answers 200, so a client must look at "ok" before it reads "url".
  out["ok"] = address.has_value();
  if (address) out["url"] = *address;
  co_return answer(200, out);
}

}  // namespace velk::routes::ical_settings
