/*
 * Renders the profile page from the shell, the user id and an example calendar address derived
 * from the configured intranet address.
 */
#include "src/routes/pages/profil.hpp"

#include <optional>
#include <utility>

#include "core/ical.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

std::string feed_example(std::string_view pass_url) {
  // The host is preferred and the domain is the fallback; if the chosen text is empty, an ellipsis
  // takes its place so that the example keeps its form.
  auto host = velk_core::ical::feed_host(pass_url);
  std::string shown = host ? *host : velk_core::ical::feed_domain(pass_url);
  if (shown.empty()) shown = "…";
  return "https://" + shown + "/passcal/getics?login=prenom.nom&check=…";
}

boost::asio::awaitable<web::Response> profil_page(const context::PageServices& services, SignedIn who,
                                                  web::Request request) {
  ProfilTemplate page;
  // Copied before who is moved into page_shell below.
  page.user_id = who.session.user_id;
  page.feed_example = feed_example(services.config->pass_url);
  auto shelling = page_shell(services, request, std::move(who), kProfilHead);
  page.shell = co_await std::move(shelling);
  co_return render_or_500(&context::templates::render_profil, page, "profil template render failed");
}

}  // namespace velk::routes::pages
