// GET /api/grades: the signed-in student's grades report with the ECTS
// credits of its units (read, kept and announced by the grades module).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/web/message.hpp"

namespace velk::routes::grades {

boost::asio::awaitable<web::Response> api_grades(const context::AppState& state, web::Request request);

}  // namespace velk::routes::grades
