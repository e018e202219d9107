// The planning page at "/planning": the week grid, the dashboard about
// today and the event dialog, drawn by the page script from the schedule
// routes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/context/page_services.hpp"
#include "src/routes/pages/shell.hpp"
#include "src/web/message.hpp"

namespace velk::routes::pages {

inline constexpr std::uint32_t kPlanningStartHour = 8;
inline constexpr std::uint32_t kPlanningEndHour = 21;

struct PlanningTemplate {
  PageShell shell;
  std::vector<std::uint32_t> hours;  // the time column's labels, 8 to 20
  std::uint32_t start_hour = kPlanningStartHour;
  std::uint32_t end_hour = kPlanningEndHour;
  // No calendar address on file yet, and a login to ask the hub with.
  bool manual_ical = false;
  std::string login;  // the login as a mail address
  std::string hub_origin;  // where the capture script asks for the address
};

// The time column's hour labels.
std::vector<std::uint32_t> planning_hours();

// 303 "/" without a live session. A session without a calendar address
// takes the one the student saved, and keeps it from then on.
boost::asio::awaitable<web::Response> planning_page(const context::PageServices& services, SignedIn who,
                                                    web::Request request);


}  // namespace velk::routes::pages
