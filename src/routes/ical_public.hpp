// The public calendar feed: GET "/ical/{token}" serves four weeks of a
// student's timetable to the calendar application that subscribed to the
// private address (read by `read_public_feed`). A window that cannot be read
// whole is refused (503) rather than served with holes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "src/context/config.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/public_feed.hpp"
#include "src/schedule/week.hpp"
#include "src/web/message.hpp"

namespace velk::routes::ical_public {

inline constexpr int kFeedRetryAfterSeconds = 900;

// The path parameter without its trailing ".ics" texts, however many.
std::string feed_token_of(std::string_view param);

// GET "/ical/{token}" with the raw path parameter. Gate: none; the token is
// the subscriber's only credential.
boost::asio::awaitable<web::Response> api_ical_feed(const schedule::Handles& handles,
                                                    const schedule::WeekServices& services,
                                                    const context::config::Config& config, web::Request request);


}  // namespace velk::routes::ical_public
