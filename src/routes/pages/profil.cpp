#include "src/routes/pages/profil.hpp"

#include <optional>
#include <utility>

#include "core/ical.hpp"
#include "velk/templates.hpp"

namespace velk::routes::profile {

std::string feed_example(std::string_view pass_url) {
  auto host = velk_core::ical::feed_host(pass_url);
  std::string shown = host ? *host : velk_core::ical::feed_domain(pass_url);
  if (shown.empty()) shown = "…";
  return "https://" + shown + "/passcal/getics?login=prenom.nom&check=…";
}

boost::asio::awaitable<web::Response> profil_page(context::AppState state, web::Request request) {
  auto checking = pages::signed_in(state, request.headers);
  std::optional<pages::SignedIn> who = co_await std::move(checking);
  if (!who) co_return pages::to_login();
  ProfilTemplate page;
  page.user_id = who->session.user_id;
  page.feed_example = feed_example(state.config.pass_url);
  auto shelling = pages::page_shell(state, request, std::move(*who), pages::kProfilHead);
  page.shell = co_await std::move(shelling);
  co_return pages::render_or_500(&context::templates::render_profil, page, "profil template render failed");
}

web::Handler bind_profil_page(const context::AppState& state) {
  return [state](web::Request request) { return profil_page(state, std::move(request)); };
}

}  // namespace velk::routes::profile
