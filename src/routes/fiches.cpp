/*
 * Handles a course sheet from upload to removal: storing, listing, serving, deleting and flagging
 * it. Download, delete and flag share one start: `load_sheet` yields either the sheet's record or
 * a finished refusal, which the handler returns as it is. The record is looked up through the
 * cache, while the file's bytes are read under `config.fiches_root` by the record's hash. Upload
 * runs its own session and body checks, in an order where each early return spares the work behind
 * it.
 */
#include "src/routes/fiches.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/emargement/pairing.hpp"
#include "core/json.hpp"
#include "src/routes/gates.hpp"
#include "src/support/log.hpp"
#include "src/modules/fiches.hpp"
#include "src/web/answers.hpp"
#include "src/web/multipart.hpp"

namespace velk::routes::fiches {

namespace asio = boost::asio;
namespace fiches = velk::modules::fiches;
namespace multipart = velk::web::multipart;

namespace {

constexpr std::string_view kLog = "velk::routes::fiches";

// The sheet the path names, or the refusal.
asio::awaitable<std::variant<fiches::FicheMeta, web::Response>> load_sheet(const cache::Cache& cache,
                                                                           const web::Request& request) {
  const std::string id(request.param("id"));
  // The shape is tested before the lookup, so a malformed id costs no cache read and stays
  // distinct (400) from a well-formed id that has no record (404).
  if (!fiches::is_fiche_id(id)) co_return web::status_only(400);
  auto read = fiches::get(cache, id);
  auto record = co_await std::move(read);
  if (!record) co_return web::status_only(404);
  co_return std::move(*record);
}

}  // namespace

asio::awaitable<web::Response> api_fiches_upload(const session::SessionStore& sessions, const cache::Cache& cache,
                                                 const context::config::Config& config, web::Request request) {
  const auto boundary = multipart::boundary_of(request.header("content-type").value_or(""));
  if (!boundary) co_return web::text(400, "Invalid `boundary` for `multipart/form-data` request");
  // The gates check the session first; here the boundary precedes it.
  auto lookup = gates::signed_in(request, sessions);
  const auto who = co_await std::move(lookup);
  if (!who) co_return web::status_only(401);
  // A reference into `who`, which stays in this coroutine's frame and is never moved from, so it
  // holds across the awaits below.
  const std::string& user_id = who->session.user_id;
  auto reading = web::read_body(request);
  // A value here is the answer to send back; without one the body has been read, and
  // `request.body` can be given to the form parser.
  auto refused = co_await std::move(reading);
  if (refused) co_return std::move(*refused);
  const auto code = velk_core::emargement::pairing::ue_code(request.param("code"));
  if (!code) co_return web::text(400, "Invalid UE code");
  // A bad code has already returned, so it never reaches the quota; a malformed form is refused
  // only after the quota has been asked.
  auto counting = fiches::within_upload_quota(cache, user_id);
  if (!co_await std::move(counting)) co_return web::text(429, "Trop d'uploads aujourd'hui.");
  auto form = fiches::read_upload_form(request.body, *boundary);
  if (!form) {
    const fiches::FormRefusal& refusal = form.error();
    // Only an oversized form gets 413; each other form refusal is a 400, with the parser's own
    // text in both cases.
    co_return web::text(refusal.kind == fiches::FormRefusal::Kind::TooLarge ? 413 : 400, refusal.text);
  }
  auto store = fiches::upload(cache, config.fiches_root, *code, user_id, std::move(form->title),
                              std::string(form->file));
  auto stored = co_await std::move(store);
  if (!stored) {
    // The same reason is logged and sent to the client word for word, so the store's error texts
    // must be fit for users to read.
    support::log::warn(kLog, "fiches: upload refused", {{"reason", stored.error()}});
    co_return web::text(400, stored.error());
  }
  co_return web::json_answer(200, *stored);
}

asio::awaitable<web::Response> api_fiches_list(const cache::Cache& cache, session::UserSession viewer,
                                               web::Request request) {
  const auto code = velk_core::emargement::pairing::ue_code(request.param("code"));
  if (!code) co_return web::text(400, "Invalid UE code");
  auto list = fiches::list_for_ue(cache, *code, viewer.user_id);
  const auto sheets = co_await std::move(list);
  co_return web::json_answer(200, sheets);
}

asio::awaitable<web::Response> api_fiches_download(const cache::Cache& cache, const context::config::Config& config,
                                                   session::UserSession /*viewer*/, web::Request request) {
  auto load = load_sheet(cache, request);
  auto loaded = co_await std::move(load);
  if (auto* refused = std::get_if<web::Response>(&loaded)) co_return std::move(*refused);
  const auto& record = std::get<fiches::FicheMeta>(loaded);
  auto read = fiches::read_file(config.fiches_root, record.sha256);
  auto bytes = co_await std::move(read);
  // The record may exist while its file cannot be read; the client then gets the same 404 as for
  // an unknown id.
  if (!bytes) co_return web::status_only(404);
  const fiches::FicheDownload download = fiches::download_of(record);
  web::Response r;
  r.status = 200;
  r.body = std::move(*bytes);
  r.add_header("content-type", std::string(download.content_type));
  r.add_header("content-disposition", "inline; filename=\"" + download.file_name + "\"");
  // A browser may reuse its copy for 86400 seconds (24 x 3600, one day) without asking again,
  // while "private" keeps shared caches from storing it.
  r.add_header("cache-control", "private, max-age=86400");
  // Uploaded bytes only pass a magic-number test: never let them run as a
  // page of this origin.
  r.add_header("content-security-policy", "sandbox");
  // Holds the browser to the declared content type instead of letting it guess another from the
  // bytes.
  r.add_header("x-content-type-options", "nosniff");
  co_return r;
}

asio::awaitable<web::Response> api_fiches_delete(const cache::Cache& cache, const context::config::Config& config,
                                                 session::UserSession viewer, web::Request request) {
  auto load = load_sheet(cache, request);
  auto loaded = co_await std::move(load);
  if (auto* refused = std::get_if<web::Response>(&loaded)) co_return std::move(*refused);
  // Not const, unlike in the other handlers, because the record is moved into the removal below.
  auto& record = std::get<fiches::FicheMeta>(loaded);
  // Needs the loaded record, so a missing sheet answers 404 before any 403. For the uploader the
  // first test is false and the administrator list is not consulted.
  if (record.uploader_id != viewer.user_id && !config.is_admin(viewer.user_id)) co_return web::status_only(403);
  auto remove = fiches::remove(cache, config.fiches_root, std::move(record));
  co_await std::move(remove);
  co_return web::status_only(204);
}

asio::awaitable<web::Response> api_fiches_flag(const cache::Cache& cache, session::UserSession viewer,
                                               web::Request request) {
  auto load = load_sheet(cache, request);
  auto loaded = co_await std::move(load);
  if (auto* refused = std::get_if<web::Response>(&loaded)) co_return std::move(*refused);
  const auto& record = std::get<fiches::FicheMeta>(loaded);
  auto mark = fiches::flag(cache, record.id, viewer.user_id);
  const bool newly = co_await std::move(mark);
  // A flag that was not new is no error: both outcomes answer 200, and the boolean alone tells
  // them apart.
  co_return web::json_answer(200, velk_core::json::Object{{"newly_flagged", newly}});
}

}  // namespace velk::routes::fiches
