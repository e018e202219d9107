#include "src/routes/fiches.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/emargement/pairing.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/http/body_text.hpp"
#include "src/support/log.hpp"
#include "src/modules/fiches.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/answers.hpp"
#include "src/web/multipart.hpp"

namespace velk::routes::fiches {

namespace asio = boost::asio;
namespace fiches = velk::modules::fiches;
namespace multipart = velk::web::multipart;

namespace {

constexpr std::string_view kMultipartFailure = "Error parsing `multipart/form-data` request";

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

struct Download {
  std::string_view content_type;
  std::string_view extension;
};

Download download_type(std::string_view mime) {
  if (mime == "application/pdf") return {"application/pdf", "pdf"};
  if (mime == "image/png") return {"image/png", "png"};
  if (mime == "image/jpeg") return {"image/jpeg", "jpg"};
  if (mime == "image/webp") return {"image/webp", "webp"};
  return {"application/octet-stream", "bin"};
}

// The signed-in user and the sheet named by the path, or the refusal.
struct SheetRequest {
  session::UserSession session;
  fiches::FicheMeta record;
};

asio::awaitable<std::variant<SheetRequest, web::Response>> load_sheet(const context::AppState& state,
                                                                      const web::Request& request) {
  auto lookup = context::get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  const std::string id(request.param("id"));
  if (!is_fiche_id(id)) co_return web::status_only(400);
  auto read = fiches::get(state.cache, id);
  auto record = co_await std::move(read);
  if (!record) co_return web::status_only(404);
  co_return SheetRequest{std::move(*session), std::move(*record)};
}

}  // namespace

bool is_fiche_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_id_char);
}

std::string download_name(std::string_view title) {
  std::string out;
  for (char c : title) {
    if (is_id_char(c) || c == '_' || c == '.') out.push_back(c);
  }
  return out.empty() ? "file" : out;
}

asio::awaitable<web::Response> api_fiches_upload(context::AppState state, web::Request request) {
  const auto boundary = multipart::boundary_of(request.header("content-type").value_or(""));
  if (!boundary) co_return web::text(400, "Invalid `boundary` for `multipart/form-data` request");
  auto lookup = context::signed_in_then_body(request, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return session.error();
  const auto code = velk_core::emargement::pairing::ue_code(request.param("code"));
  if (!code) co_return web::text(400, "Invalid UE code");
  // Every attempt counts, whatever becomes of it.
  auto count = state.cache.incr_with_ttl("rl:fiche:" + session->user_id, kFicheUploadWindowSeconds);
  if (co_await std::move(count) > kFicheUploadsPerWindow) co_return web::text(429, "Trop d'uploads aujourd'hui.");

  std::optional<std::string> title;
  std::optional<std::string_view> file;
  multipart::Reader reader(request.body, *boundary);
  for (bool reading = true; reading;) {
    switch (reader.next()) {
      case multipart::Reader::Status::End:
        reading = false;
        break;
      case multipart::Reader::Status::BadHeader:
        co_return web::text(400, "multipart: " + std::string(kMultipartFailure));
      case multipart::Reader::Status::BadData:
        if (reader.part().name == "file" && reader.unterminated_length() > fiches::kMaxFicheBytes) {
          co_return web::text(413, "Fichier trop gros");
        }
        co_return web::text(400, (reader.part().name == "file" ? "file: " : "multipart: ") +
                                     std::string(kMultipartFailure));
      case multipart::Reader::Status::Part: {
        const auto& part = reader.part();
        if (part.name == "title") {
          title = http::decode_text(part.data, part.content_type);
        } else if (part.name == "file") {
          if (part.data.size() > fiches::kMaxFicheBytes) co_return web::text(413, "Fichier trop gros");
          file = part.data;
        }
        break;
      }
    }
  }
  const std::string clean =
      title ? fiches::sanitize_title(velk_core::unicode::trim(*title), fiches::kMaxTitleChars) : std::string();
  if (clean.empty()) co_return web::text(400, "Titre manquant ou invalide");
  if (!file) co_return web::text(400, "Fichier manquant");

  auto store = fiches::upload(state.cache, state.config->fiches_root, *code, session->user_id, clean,
                              std::string(*file));
  auto stored = co_await std::move(store);
  if (!stored) {
    support::log::warn("fiches", "fiches: upload refused", {{"reason", stored.error()}});
    co_return web::text(400, stored.error());
  }
  co_return web::json_answer(200, *stored);
}

asio::awaitable<web::Response> api_fiches_list(context::AppState state, web::Request request) {
  auto lookup = context::get_user_session(request.headers, state.sessions);
  const auto session = co_await std::move(lookup);
  if (!session) co_return web::status_only(401);
  const auto code = velk_core::emargement::pairing::ue_code(request.param("code"));
  if (!code) co_return web::text(400, "Invalid UE code");
  auto list = fiches::list_for_ue(state.cache, *code, session->user_id);
  const auto sheets = co_await std::move(list);
  co_return web::json_answer(200, sheets);
}

asio::awaitable<web::Response> api_fiches_download(context::AppState state, web::Request request) {
  auto load = load_sheet(state, request);
  auto loaded = co_await std::move(load);
  if (auto* refused = std::get_if<web::Response>(&loaded)) co_return std::move(*refused);
  const auto& record = std::get<SheetRequest>(loaded).record;
  auto read = fiches::read_file(state.config->fiches_root, record.sha256);
  auto bytes = co_await std::move(read);
  if (!bytes) co_return web::status_only(404);
  const Download type = download_type(record.mime);
  web::Response r;
  r.status = 200;
  r.body = std::move(*bytes);
  r.add_header("content-type", std::string(type.content_type));
  r.add_header("content-disposition",
               "inline; filename=\"" + download_name(record.title) + "." + std::string(type.extension) + "\"");
  r.add_header("cache-control", "private, max-age=86400");
  // Uploaded bytes only pass a magic-number test: never let them run as a
  // page of this origin.
  r.add_header("content-security-policy", "sandbox");
  r.add_header("x-content-type-options", "nosniff");
  co_return r;
}

asio::awaitable<web::Response> api_fiches_delete(context::AppState state, web::Request request) {
  auto load = load_sheet(state, request);
  auto loaded = co_await std::move(load);
  if (auto* refused = std::get_if<web::Response>(&loaded)) co_return std::move(*refused);
  auto& sheet = std::get<SheetRequest>(loaded);
  if (sheet.record.uploader_id != sheet.session.user_id && !state.config->is_admin(sheet.session.user_id)) {
    co_return web::status_only(403);
  }
  auto remove = fiches::remove(state.cache, state.config->fiches_root, std::move(sheet.record));
  co_await std::move(remove);
  co_return web::status_only(204);
}

asio::awaitable<web::Response> api_fiches_flag(context::AppState state, web::Request request) {
  auto load = load_sheet(state, request);
  auto loaded = co_await std::move(load);
  if (auto* refused = std::get_if<web::Response>(&loaded)) co_return std::move(*refused);
  auto& sheet = std::get<SheetRequest>(loaded);
  auto mark = fiches::flag(state.cache, sheet.record.id, sheet.session.user_id);
  const bool newly = co_await std::move(mark);
  co_return web::json_answer(200, velk_core::json::Object{{"newly_flagged", newly}});
}


}  // namespace velk::routes::fiches
