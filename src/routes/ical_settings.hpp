// The student's own calendar feed: the routes that show, set, forget and
// discover its address (`modules::ical_settings` holds the rules).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/web/message.hpp"

namespace velk::context {
struct AppState;
}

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

// GET "/api/ical/feed": {"configured", "url"}.
boost::asio::awaitable<web::Response> api_ical_feed_get(context::AppState state, web::Request request);
// POST "/api/ical/feed": {"events", "ok"} once the address answered a
// calendar, else 400 {"error": message, "ok": false} saying what is wrong
// with it.
boost::asio::awaitable<web::Response> api_ical_feed_set(context::AppState state, web::Request request);
// POST "/api/ical/feed/forget": {"ok": true}.
boost::asio::awaitable<web::Response> api_ical_feed_forget(context::AppState state, web::Request request);
// POST "/api/ical/discover": the address the hub knows, set as above;
// {"ok", "url"} or {"ok": false}.
boost::asio::awaitable<web::Response> api_ical_discover(context::AppState state, web::Request request);

}  // namespace velk::routes::ical_settings
