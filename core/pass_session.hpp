// Whether an intranet answer means the student's intranet session is gone.
// The intranet says so in the page text or by redirecting to an error page,
// never by a status, so every read with a student's session asks here.
// All tests are exact, case-sensitive substring tests on the raw texts.
#pragma once

#include <string_view>

namespace velk_core::pass_session {

// The body carries one of the intranet's two lost-session wordings.
bool is_session_lost(std::string_view body);

// For reads through the classic-ASP bridge: also the ASP.NET side's error
// page for an unknown session. `final_url` is the address after redirects.
bool bridge_lost_session(std::string_view body, std::string_view final_url);

// For the week agenda: also the classic-ASP side's error page.
bool agenda_lost_session_for_sure(std::string_view body, std::string_view final_url);

}  // namespace velk_core::pass_session
