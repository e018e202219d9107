// The student's timetable events of the school year, as the year scan left
// them in the cache: never fetched here.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/models.hpp"
#include "src/context/app_state.hpp"
#include "src/session/session.hpp"

namespace velk::emargement {

// The group-wide year when the student has a personal feed, else the
// student's own; personalised, other groups' resits left out. Empty when
// nothing is cached.
boost::asio::awaitable<std::vector<velk_core::models::AgendaEvent>> year_events(
    context::AppState state, ::velk::session::UserSession session);

}  // namespace velk::emargement
