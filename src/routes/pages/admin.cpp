/*
 * Checks the user id against the configured administrators, then renders a page that carries only
 * the shell.
 */
#include "src/routes/pages/admin.hpp"

#include <optional>
#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> admin_page(const context::PageServices& services, SignedIn who,
                                                 web::Request request) {
  // Must precede page_shell, which sets the administrator flag for this page without asking the
  // configuration.
  if (!services.config->is_admin(who.session.user_id)) co_return to_login();
  auto shelling = page_shell(services, request, std::move(who), kAdminHead);
  PageShell shell = co_await std::move(shelling);
  AdminTemplate page{std::move(shell)};
  co_return render_or_500(&context::templates::render_admin, page);
}

}  // namespace velk::routes::pages
