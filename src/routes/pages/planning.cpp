/*
 * Renders the planning page in a fixed order: the session first regains its remembered calendar
 * address, the page's own fields are then read from it, and the shell takes it over last.
 */
#include "src/routes/pages/planning.hpp"

#include <utility>

#include "src/modules/ical_feed.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

std::vector<std::uint32_t> planning_hours() {
  std::vector<std::uint32_t> hours;
  // The end hour is left out: 8 up to 21 gives 8 to 20, thirteen labels.
  for (std::uint32_t h = kPlanningStartHour; h < kPlanningEndHour; ++h) hours.push_back(h);
  return hours;
}

asio::awaitable<web::Response> planning_page(const context::PageServices& services, SignedIn who,
                                             web::Request request) {
  // The session is moved out here and holds nothing dependable until the await below puts the
  // restored one back.
  auto restoring = modules::ical::with_remembered_feed(services.cache, services.sessions, who.session_id,
                                                       std::move(who.session));
  who.session = co_await std::move(restoring);
  PlanningTemplate page;
  page.login = modules::ical::login_email(who.session.username);
  page.manual_ical = who.session.ical_url.empty() && !page.login.empty();
  page.hours = planning_hours();
  page.hub_origin = services.config->addresses.hub_base;
  auto building = page_shell(services, request, std::move(who), kPlanningHead);
  page.shell = co_await std::move(building);
  co_return render_or_500(&context::templates::render_planning, page);
}

}  // namespace velk::routes::pages
