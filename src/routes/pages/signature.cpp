/*
 * Serves the page where a student records signatures, and refuses everyone else.
 * signature_page_route filters the method and hands over to signature_page, which checks the right
 * to sign, fills in the capture limits, awaits the shell and renders.
 */
#include "src/routes/pages/signature.hpp"

#include <optional>
#include <utility>

#include "core/signature/reconstruct.hpp"
#include "src/emargement/signing.hpp"
#include "src/emargement/signature/library.hpp"
#include "src/web/answers.hpp"
#include "velk/templates.hpp"

namespace velk::routes::pages {

namespace asio = boost::asio;

asio::awaitable<web::Response> signature_page_route(const context::PageServices& services,
                                                    std::optional<SignedIn> who, web::Request request) {
  if (request.method != "GET" && request.method != "HEAD") co_return web::status_only(404);
  auto rendering = signature_page(services, std::move(who), std::move(request));
  co_return co_await std::move(rendering);
}

asio::awaitable<web::Response> signature_page(const context::PageServices& services, std::optional<SignedIn> who,
                                              web::Request request) {
  // The test for a visitor comes first because the right is looked up by user id. Both refusals
  // give the same 404, so the answer does not tell which one applied.
  if (!who || !emargement::signing::may_sign(*services.config, who->session.user_id)) co_return web::status_only(404);
  SignatureTemplate page;
  page.max_points = static_cast<std::uint32_t>(velk_core::signature::reconstruct::kMaxCapturePoints);
  page.max_captures = static_cast<std::uint32_t>(emargement::signature::kLibrarySize);
  auto shelling = page_shell(services, request, std::move(*who), kSignatureHead);
  page.shell = co_await std::move(shelling);
  web::Response answer =
      render_or_500(&context::templates::render_signature, page, "signature template render failed");
  // Only a rendered page is marked here; a failed render goes out as render_or_500 made it.
  if (answer.status == 200) answer = web::no_store(std::move(answer));
  co_return answer;
}

}  // namespace velk::routes::pages
