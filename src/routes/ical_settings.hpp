// The student's own calendar feed: the routes that show, set, forget and
// discover its address (`modules::ical_settings` holds the rules).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/cache/cache.hpp"
#include "src/modules/ical_settings.hpp"
#include "src/routes/gates.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::ical_settings {

// The body of POST "/api/ical/feed".
struct FeedBody {
  std::string url;

  static constexpr std::string_view json_name = "FeedBody";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("url", &FeedBody::url)};
  }
};

// GET "/api/ical/feed": {"configured", "url"}. Gate: session.
boost::asio::awaitable<web::Response> api_ical_feed_get(const cache::Cache& cache, session::UserSession session,
                                                        web::Request request);
// POST "/api/ical/feed": {"events", "ok"} once the address answered a
// calendar, else 400 {"error": message, "ok": false} saying what is wrong
// with it. Gate: session then body.
boost::asio::awaitable<web::Response> api_ical_feed_set(const modules::ical_settings::FeedServices& services,
                                                        gates::SignedIn who, web::Request request);
// POST "/api/ical/feed/forget": {"ok": true}. Gate: session.
boost::asio::awaitable<web::Response> api_ical_feed_forget(const modules::ical_settings::FeedServices& services,
                                                           gates::SignedIn who, web::Request request);
// POST "/api/ical/discover": the address the hub knows, set as above;
// {"ok", "url"} or {"ok": false}. Gate: session.
boost::asio::awaitable<web::Response> api_ical_discover(const modules::ical_settings::FeedServices& services,
                                                        gates::SignedIn who, web::Request request);

}  // namespace velk::routes::ical_settings
