#include "src/routes/pages/admin.hpp"

#include <optional>
#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> admin_page(context::AppState state, web::Request request) {
  auto checking = signed_in(state, request.headers);
  std::optional<SignedIn> who = co_await std::move(checking);
  if (!who) co_return to_login();
  if (!state.config->is_admin(who->session.user_id)) co_return to_login();
  auto shelling = page_shell(state, request, std::move(*who), kAdminHead);
  PageShell shell = co_await std::move(shelling);
  AdminTemplate page{std::move(shell)};
  co_return render_or_500(&context::templates::render_admin, page);
}

}  // namespace velk::routes::pages
