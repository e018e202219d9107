/*
 * Serves a calendar feed to a caller known only by the token in the path. The token loses its
 * suffix, the feed reader turns it into events, and these are written out as iCalendar text; a
 * failed read becomes a 404, 500 or 503 instead.
 */
#include "src/routes/ical_public.hpp"

#include <chrono>
#include <utility>

#include "core/ical.hpp"

namespace velk::routes::ical_public {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kIcsSuffix = ".ics";

web::Response refusal(schedule::PublicFeedError error) {
  switch (error) {
    case schedule::PublicFeedError::UnknownToken:
      return web::text(404, "Invalid or expired token");
    case schedule::PublicFeedError::BadSnapshot:
      return web::text(500, "Bad session data");
    case schedule::PublicFeedError::Incomplete:
      break;
  }
  auto response = web::text(503, "VAZU n'a rien pu être lu pour le moment.");
  // 900 seconds, the same quarter of an hour that a good answer may be cached.
  response.set_header("retry-after", std::to_string(kFeedRetryAfterSeconds));
  return response;
}

}  // namespace

// "abc.ics.ics" becomes "abc.ics", then "abc"; a bare ".ics" leaves an empty token.
std::string feed_token_of(std::string_view param) {
  while (param.ends_with(kIcsSuffix)) param.remove_suffix(kIcsSuffix.size());
  return std::string(param);
}

asio::awaitable<web::Response> api_ical_feed(const schedule::Handles& handles, const schedule::WeekServices& services,
                                             const context::config::Config& config, web::Request request) {
  const std::string uid_domain = config.ical_uid_domain;
  auto reading = schedule::read_public_feed(handles, services, feed_token_of(request.param("token")));
  auto events = co_await std::move(reading);
  if (!events) co_return refusal(events.error());
  // iCalendar times have no fraction of a second, so the clock is cut down to whole seconds.
  const auto written = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto response = web::text(200, velk_core::ical::generate_ics(*events, uid_domain, written));
  response.set_header("Content-Type", "text/calendar; charset=utf-8");
  response.set_header("Cache-Control", "public, max-age=900");
  co_return response;
}

}  // namespace velk::routes::ical_public
