// GET /api/grades: the signed-in student's grades report with the ECTS
// credits of its units (read, kept and announced by the grades module).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/context/app_state.hpp"
#include "src/modules/grades.hpp"
#include "src/session/session.hpp"
#include "src/web/message.hpp"

namespace velk::routes::grades {

// Gate: session. A failed intranet read is answered as every intranet
// failure is, the server session dropped when the intranet lost it.
boost::asio::awaitable<web::Response> api_grades(const session::SessionStore& sessions, const context::Mode& mode,
                                                 const modules::grades::GradesServices& grades,
                                                 session::UserSession session, web::Request request);

}  // namespace velk::routes::grades
