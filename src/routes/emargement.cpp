/*
 * Answers the attendance routes by settling who asks and which week is meant, then leaving the
 * response to the attendance subsystem. The session comes first in each handler, then the week key
 * from the path, so a bad key is reported only to a caller who got past the first check. The
 * services and the session are moved into the subsystem's call, which makes that call the last
 * step of each handler.
 */
#include "src/routes/emargement.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/emargement/week.hpp"
#include "src/context/request_helpers.hpp"
#include "src/emargement/download.hpp"
#include "src/routes/signed_query.hpp"
#include "src/web/extract.hpp"

namespace velk::routes::emargement {

namespace asio = boost::asio;
using ::velk::session::UserSession;

asio::awaitable<web::Response> api_weeks(context::AppState state, velk::emargement::WeeksServices services, web::Request request) {
  auto signing_in = context::signed_in(request.headers, state.sessions);
  auto session = co_await std::move(signing_in);
  // The error is already a complete response and is sent as it stands.
  if (!session) co_return std::move(session.error());
  auto answering = velk::emargement::weeks_answer(state, std::move(services), std::move(*session));
  co_return co_await std::move(answering);
}

asio::awaitable<web::Response> api_sheet(context::AppState state, velk::emargement::signing::SheetServices services, web::Request request) {
  // Gives the session and the decoded options together, or the response that refuses the request.
  auto decoding = signed_query<velk::emargement::SheetOptions>(state, request);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return std::move(decoded.error());
  auto key = velk::emargement::sheet_key(request.param("key"));
  if (!key) co_return web::text(400, std::string(velk::emargement::kBadWeek));
  // Only the exact text "1" asks for the signed sheet; "true", "0" or an empty value gives the
  // unsigned one.
  const bool signed_sheet = decoded->query.signer == "1";
  // The session id is read from the headers again because the download takes it beside the
  // session; it falls back to an empty string.
  auto downloading = velk::emargement::sheet_download(state, std::move(services), std::move(decoded->session),
                                    context::get_session_id(request.headers).value_or(""), std::move(*key), signed_sheet);
  co_return co_await std::move(downloading);
}

boost::asio::awaitable<web::Response> api_sheet_signature(context::AppState state, velk::emargement::signing::SheetServices services,
                                                           web::Request request) {
  auto reading = context::get_user_session(request.headers, state.sessions);
  std::optional<UserSession> session = co_await std::move(reading);
  // A visitor without a session and a student who may not sign get the same 404, so the answer
  // does not show that the preview exists. The session is tested first because the second test
  // reads its user id.
  if (!session || !velk::emargement::signing::may_sign(*state.config, session->user_id)) co_return web::status_only(404);
  // The key is parsed only after the right to sign is settled; a 400 any earlier would tell the
  // others that the route is there.
  auto span = velk_core::emargement::week::iso_week(request.param("key"));
  if (!span) co_return web::text(400, std::string(velk::emargement::kBadWeek));
  auto previewing = velk::emargement::signing::sheet_preview(state, std::move(services), std::move(*session),
                                  context::get_session_id(request.headers).value_or(""), std::move(*span));
  co_return co_await std::move(previewing);
}

}  // namespace velk::routes::emargement
