// The details of many events in one request (POST /api/events/batch, read by
// `read_event_batch`) and the roster of one of the student's own events
// matched against the student directory (GET /api/event/roster).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "src/context/app_state.hpp"
#include "src/routes/gates.hpp"
#include "src/cache/cache.hpp"
#include "src/schedule/handles.hpp"
#include "src/schedule/event_batch.hpp"
#include "src/schedule/week.hpp"
#include "src/web/message.hpp"

namespace velk::routes::event_batch {

inline constexpr std::size_t kMaxBatchItems = 100;
inline constexpr std::string_view kBatchTooLarge = "Batch too large (max 100)";

// Gate: session; the event's id and day are checked after it.
boost::asio::awaitable<web::Response> api_event_roster(const cache::Cache& cache, session::UserSession session,
                                                       web::Request request);
// Gate: session then body: without a session the body is never read.
boost::asio::awaitable<web::Response> api_events_batch(const schedule::Handles& handles,
                                                       const schedule::WeekServices& services,
                                                       const session::SessionStore& sessions, const context::Mode& mode,
                                                       gates::SignedIn who, web::Request request);

}  // namespace velk::routes::event_batch
