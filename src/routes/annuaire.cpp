#include "src/routes/annuaire.hpp"

#include <algorithm>
#include <utility>

#include "core/ascii.hpp"
#include "src/routes/answers.hpp"
#include "src/web/answers.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "src/auth/pass_health.hpp"
#include "src/auth/shib.hpp"
#include "src/context/request_helpers.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::annuaire {

namespace {

namespace asio = boost::asio;
namespace client = velk::modules::annuaire;
using velk_core::json::Object;

// Media types a photo answer may keep; anything else is labelled as a JPEG,
// which the browser never renders as a document.
constexpr std::string_view kImageTypes[] = {"image/jpeg", "image/png", "image/gif", "image/webp"};

// 200 with a JSON object whose members (and the entries' members) are in
// name order; absent values are null.
web::Response into_response(const client::Listing& listing) {
  Object list = Object::array();
  for (const auto& e : listing.entries) {
    list.push_back(Object{{"email", e.email}, {"group", e.group}, {"id_objet", e.id_objet}, {"name", e.name},
                          {"photo_url", e.photo_url}});
  }
  Object body{{"complete", listing.complete},
              {"entries", std::move(list)},
              {"group_id", listing.group_id},
              {"mode", listing.mode},
              {"notice", listing.notice ? Object(*listing.notice) : Object(nullptr)},
              {"refreshing", listing.refreshing},
              {"total_pages", listing.total_pages ? Object(*listing.total_pages) : Object(nullptr)}};
  return web::json_answer(200, body);
}

asio::awaitable<web::Response> failure_answer(const context::AppState& state, const web::Request& request,
                                              context::models::ApiError error) {
  auto responding = answers::pass_failure(state, request.headers, std::move(error));
  co_return co_await std::move(responding);
}

// The first value of a query parameter; a repeated one makes the query unreadable.
struct QueryValue {
  std::optional<std::string> value;
  bool repeated = false;
};
QueryValue query_param(const web::Request& request, std::string_view name) {
  QueryValue out;
  for (auto& [k, v] : request.query_pairs()) {
    if (k != name) continue;
    if (out.value) out.repeated = true;
    out.value = std::move(v);
  }
  return out;
}

asio::awaitable<web::Response> search(context::AppState state, web::Request request) {
  auto looking = context::get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(looking);
  if (!session) co_return web::status_only(401);

  const auto dir_param = query_param(request, "dir");
  const auto q_param = query_param(request, "q");
  if (dir_param.repeated || q_param.repeated) co_return web::text(400, "Failed to deserialize query string");
  const std::string dir = dir_param.value.value_or(std::string(client::kStudentDirectory));
  if (dir != client::kStudentDirectory && dir != client::kStaffDirectory) {
    co_return web::text(400, "Invalid directory ID");
  }
  const std::string term(velk_core::unicode::trim(q_param.value.value_or("")));
  if (velk_core::unicode::scalar_count(term) > kMaxTermChars) co_return web::text(400, "Search term too long");

  auto listing = client::list_directory(state, *session, dir, term);
  auto listed = co_await std::move(listing);
  if (!listed) {
    auto failing = failure_answer(state, request, std::move(listed).error());
    co_return co_await std::move(failing);
  }
  co_return into_response(*listed);
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The upstream type when it is a printable image type, else JPEG.
std::string photo_type(std::optional<std::string_view> upstream) {
  if (!upstream || !web::is_header_text(*upstream)) return "image/jpeg";
  const std::string media = velk_core::ascii::to_lower(velk_core::unicode::trim(upstream->substr(0, upstream->find(';'))));
  if (std::ranges::find(kImageTypes, std::string_view(media)) == std::end(kImageTypes)) return "image/jpeg";
  return std::string(*upstream);
}

asio::awaitable<web::Response> photo(context::AppState state, web::Request request, PhotoProxy proxy) {
  const std::string id(request.param("id_objet"));
  if (!is_ascii_digits(id)) co_return web::text(400, "Invalid ID");
  auto looking = context::get_user_session(request.headers, state.sessions);
  auto session = co_await std::move(looking);
  if (!session) co_return web::status_only(401);

  auto reading = state.cache.get<std::string>(photo_key(id));
  auto address = co_await std::move(reading);
  if (address && address->empty()) co_return web::status_only(404);
  if (!address) {
    auto asking = client::fetch_photo_url(client::reader_for(state, *session), id);
    auto found = co_await std::move(asking);
    if (!found) {
      if (found.error().is_session_lost()) {
        auto failing = failure_answer(state, request, std::move(found).error());
        co_return co_await std::move(failing);
      }
      auto remembering = state.cache.set(photo_key(id), std::string(), kNoPhotoSeconds);
      co_await std::move(remembering);
      co_return web::status_only(404);
    }
    auto remembering = state.cache.set(photo_key(id), *found, kPhotoSeconds);
    co_await std::move(remembering);
    address = std::move(*found);
  }
  auto proxying = proxy_photo(proxy, std::move(*address));
  co_return co_await std::move(proxying);
}

}  // namespace

std::string photo_key(std::string_view id_objet) { return "photo_url:" + std::string(id_objet); }

asio::awaitable<web::Response> api_annuaire_search(context::AppState state, web::Request request) {
  return search(std::move(state), std::move(request));
}

PhotoProxy photo_proxy(const context::AppState& state) {
  http::ClientOptions options = context::general_client_options();
  options.redirects = http::RedirectPolicy::none();
  std::string host = velk::auth::shib::https_host(state.config->addresses.pass_base).value_or("");
  PhotoProxy proxy{std::nullopt, std::move(host)};
  if (state.io) proxy.client.emplace(*state.io, context::with_seams(std::move(options), *state.transport));
  return proxy;
}

asio::awaitable<web::Response> proxy_photo(const PhotoProxy& proxy, std::string address) {
  const auto host = velk::auth::shib::https_host(address);
  if (!host || *host != proxy.host || !proxy.client) co_return web::status_only(404);
  http::Request req;
  req.url = std::move(address);
  req.body_cap = kPhotoBodyCap;
  auto fetching = proxy.client->send(std::move(req));
  auto res = co_await std::move(fetching);
  if (!res) co_return web::status_only(res.error().kind == http::ErrorKind::BodyTooLarge ? 502 : 404);
  if (!res->is_success()) co_return web::status_only(404);
  web::Response out;
  out.status = 200;
  out.body = std::move(res->body);
  out.set_header("Content-Type", photo_type(res->header("Content-Type")));
  out.set_header("Cache-Control", "private, max-age=604800");
  out.set_header("X-Content-Type-Options", "nosniff");
  co_return out;
}

asio::awaitable<web::Response> api_annuaire_photo(context::AppState state, web::Request request, PhotoProxy proxy) {
  return photo(std::move(state), std::move(request), std::move(proxy));
}

}  // namespace velk::routes::annuaire
