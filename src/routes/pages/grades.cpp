#include "src/routes/pages/grades.hpp"

#include <optional>
#include <utility>

#include "velk/templates.hpp"

namespace velk::routes::pages {

boost::asio::awaitable<web::Response> grades_page(AppState state, web::Request request) {
  auto checking = signed_in(state, request.headers);
  std::optional<SignedIn> who = co_await std::move(checking);
  if (!who) co_return to_login();
  auto shelling = page_shell(state, request, std::move(*who), kGradesHead);
  PageShell shell = co_await std::move(shelling);
  GradesTemplate page{std::move(shell)};
  co_return render_or_500(&templates::render_grades, page);
}

web::Handler bind_grades_page(const AppState& state) {
  return [state](web::Request request) { return grades_page(state, std::move(request)); };
}

}  // namespace velk::routes::pages
