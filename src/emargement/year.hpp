// The student's timetable events of the school year, as the year scan left
// them in the cache: never fetched here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "src/cache/cache.hpp"
#include "src/modules/ical_events.hpp"
#include "src/session/session.hpp"

namespace velk::emargement {

// The cache the year sits in, and the student's personal feed by event id
// as the schedule reads it (set at start by the composition root).
struct YearServices {
  cache::Cache cache;
  std::function<boost::asio::awaitable<modules::ical::FeedMap>(std::string user_id, std::string calendar_address)>
      feed;
};

// The group-wide year when the student has a personal feed, else the
// student's own; personalised, other groups' resits left out. Empty when
// nothing is cached.
boost::asio::awaitable<std::vector<velk_core::models::AgendaEvent>> year_events(YearServices year,
                                                                                ::velk::session::UserSession session);

}  // namespace velk::emargement
