// GET /api/planning/events (one week of the student's timetable) and
// GET /api/event/detail (one event's detail, learners only for the
// student's own events).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/agenda.hpp"
#include "core/result.hpp"
#include "src/context/app_state.hpp"
#include "src/routes/gates.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/week.hpp"
#include "src/web/message.hpp"

namespace velk::routes::events {

// The query of the week route: a day of the wanted week, "date" before
// "start". Neither is checked: the loader keys and asks with it as given.
struct EventsQuery {
  std::optional<std::string> start;
  std::optional<std::string> date;

  std::optional<std::string> day() const { return date ? date : start; }

  static constexpr std::string_view json_name = "EventsQuery";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("start", &EventsQuery::start), field("date", &EventsQuery::date)};
  }
};

// The id and day rules are the core's; other route files still name them
// here.
using velk_core::agenda::valid_event_day;
using velk_core::agenda::valid_event_id;

using velk_core::agenda::EventRef;
// The event named by the query's "id" and "date", or the plain-text 400
// answer for the first check that fails.
velk_core::Result<EventRef, web::Response> event_ref_query(const web::Request& request);

// Gate: query then session (a query that does not decode is refused before
// the session is looked at).
boost::asio::awaitable<web::Response> api_planning_events(const schedule::Handles& handles,
                                                          const schedule::WeekServices& services,
                                                          const context::Mode& mode, const gates::SignedIn& who,
                                                          gates::Query<EventsQuery> query, const web::Request& request);
// Gate: session; the event's id and day are checked after it.
boost::asio::awaitable<web::Response> api_event_detail(const schedule::Handles& handles,
                                                       const schedule::WeekServices& services,
                                                       const context::Mode& mode, gates::SignedIn who,
                                                       web::Request request);

}  // namespace velk::routes::events
