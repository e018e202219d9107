/*
 * Passes the grades page's head and renderer to shell_only_page, which awaits the shell and then
 * renders it alone.
 */
#include "src/routes/pages/grades.hpp"

#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> grades_page(const context::PageServices& services, SignedIn who,
    web::Request request) {
  return shell_only_page(services, std::move(who), std::move(request), kGradesHead, &context::templates::render_grades);
}

}  // namespace velk::routes::pages
