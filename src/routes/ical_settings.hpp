// The student's own calendar feed: the routes that show, set, forget and
// discover its address. The address tells the timetable which events of the
// group are the student's, so it is accepted only on the school's domain and
// only once it has answered with a calendar.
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

// 400 {"error": message, "ok": false}, never stored.
web::Response feed_refusal(std::string_view message);

// GET "/api/ical/feed": {"configured", "url"}.
boost::asio::awaitable<web::Response> api_ical_feed_get(context::AppState state, web::Request request);
// POST "/api/ical/feed": {"events", "ok"} once the address answered a
// calendar, else a refusal saying what is wrong with it.
boost::asio::awaitable<web::Response> api_ical_feed_set(context::AppState state, web::Request request);
// The same on a body already read, for the signed-in user `user_id` (the
// caller has read the session); the discovery runs it too.
boost::asio::awaitable<web::Response> feed_set(context::AppState state, web::Headers headers, std::string user_id,
                                               FeedBody body);
// POST "/api/ical/feed/forget": {"ok": true}.
boost::asio::awaitable<web::Response> api_ical_feed_forget(context::AppState state, web::Request request);
// POST "/api/ical/discover": the address the hub knows, set as above;
// {"ok", "url"} or {"ok": false}.
boost::asio::awaitable<web::Response> api_ical_discover(context::AppState state, web::Request request);

// Writes the address into the request's stored session (nothing when there
// is none).
boost::asio::awaitable<void> remember_in_session(context::AppState state, web::Headers headers, std::string address);
// Drops the parsed personal feed kept for the user.
boost::asio::awaitable<void> forget_cached_feed(context::AppState state, std::string user_id);


}  // namespace velk::routes::ical_settings
