/*
 * Renders the attendance page from the signed-in shell and one flag that tells whether this
 * student may sign.
 */
#include "src/routes/pages/emargement.hpp"

#include <optional>
#include <utility>

#include "src/emargement/signing.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> emargement_page(const context::PageServices& services, SignedIn who,
                                               web::Request request) {
  EmargementTemplate page;
  // Has to be read before page_shell takes who over, since the moved-from session no longer
  // reliably holds the user id.
  page.can_sign = emargement::signing::may_sign(*services.config, who.session.user_id);
  auto shelling = page_shell(services, request, std::move(who), kEmargementHead);
  page.shell = co_await std::move(shelling);
  co_return render_or_500(&context::templates::render_emargement, page, "emargement template render failed");
}

}  // namespace velk::routes::pages
