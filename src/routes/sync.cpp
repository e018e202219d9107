#include "src/routes/sync.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "core/grades.hpp"
#include "core/grades_models.hpp"
#include "core/percent.hpp"
#include "src/context/request_helpers.hpp"
#include "src/auth/pairing.hpp"
#include "src/support/blocking.hpp"
#include "src/support/random_id.hpp"
#include "src/web/answers.hpp"

namespace velk::routes::sync {

namespace asio = boost::asio;
using velk_core::models::GradesReport;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Bytes that can stand in the script's single-quoted string and in its
// address as they are, besides letters, digits and "-._~".
constexpr std::string_view kScriptKeeps = ":/[]";

// Encoded twice: the browser decodes the address once before it runs it, so
// every "%" of the first pass is written "%25".
void append_encoded(std::string& out, std::string_view text) {
  namespace percent = velk_core::percent;
  out += percent::percent_encode(percent::percent_encode(text, kScriptKeeps), kScriptKeeps);
}

web::Response with_cors(web::Response response) {
  response.set_header("access-control-allow-origin", "*");
  return response;
}

std::optional<SyncIngest> read_ingest(std::string_view body) {
  const auto doc = velk_core::json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ingest = velk_core::json::from_value<SyncIngest>(*doc);
  if (!ingest) return std::nullopt;
  return std::move(*ingest);
}

}  // namespace

std::string token_key(std::string_view token) { return "sync:" + std::string(token); }
std::string grades_key(std::string_view token) { return "syncgrades:" + std::string(token); }
std::string meta_key(std::string_view token) { return "syncmeta:" + std::string(token); }

std::optional<std::string> read_sync_token(const web::Headers& headers) {
  const auto header = context::readable_header(headers, "cookie");
  if (!header) return std::nullopt;
  const auto value = context::cookie_value(*header, std::string(kCookieName) + "=");
  if (!value) return std::nullopt;
  return std::string(*value);
}

bool is_sync_token(std::string_view token) {
  if (token.size() != 36) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? token[i] != '-' : !is_lower_hex(token[i])) return false;
  }
  const char variant = token[19];
  return token[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string new_sync_token() { return support::random_id::new_uuid(); }

std::string sync_cookie(std::string_view token, bool local) {
  return context::server_cookie(kCookieName, token, "/", "Lax", kTokenTtlSeconds, local);
}

std::string public_origin(const context::config::Config& config) {
  std::string_view url = config.public_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (!config.public_url.empty()) return std::string(url);
  return "http://" + config.listen_addr;
}

std::string bookmarklet_href(std::string_view origin, std::string_view token) {
  std::string out = "javascript:(function(){var s=document.createElement('script');s.src='";
  append_encoded(out, origin);
  out += "/static/sync-bookmarklet.js?t=";
  append_encoded(out, token);
  out += "&_='+Date.now();document.body.appendChild(s);})();";
  return out;
}

std::string intranet_host(const context::config::Config& config) {
  for (std::string_view base : {std::string_view(config.addresses.pass_base), context::config::kDefaultPassOrigin}) {
    auto parsed = boost::urls::parse_uri(base);
    if (parsed && !parsed->host().empty()) return std::string(parsed->host());
  }
  return {};
}

// Anyone may post here (the page hands a token to every visitor), so both
// parses run on the blocking-work pool: the event loop never waits on a
// visitor's page.
asio::awaitable<web::Response> api_sync_ingest(context::AppState state, web::Request request) {
  auto decoding = support::blocking::run([&request] { return read_ingest(request.body); }, std::optional<SyncIngest>());
  std::optional<SyncIngest> body = co_await std::move(decoding);
  if (!body) co_return with_cors(web::text(400, "bad json"));
  // Only the page's own tokens: anything else could never have been handed
  // out, and is refused before it reaches a key.
  if (!is_sync_token(body->token)) co_return with_cors(web::text(403, "unknown token"));
  auto known = state.cache.get<bool>(token_key(body->token));
  const std::optional<bool> live = co_await std::move(known);
  if (live != true) co_return with_cors(web::text(403, "unknown token"));
  if (!body->grades_html.empty()) {
    auto parsing = support::blocking::run(
        [&body] {
          return std::optional<GradesReport>(
              velk_core::grades::parse_grades(body->grades_html, velk_core::grades::known_ects_map()));
        },
        std::optional<GradesReport>());
    const std::optional<GradesReport> report = co_await std::move(parsing);
    if (!report) co_return with_cors(web::status_only(500));
    auto store = state.cache.set(grades_key(body->token), *report, kTokenTtlSeconds);
    co_await std::move(store);
  }
  if (!body->user_id.empty() || !body->name.empty()) {
    const SyncMeta meta{body->name, body->user_id};
    auto store = state.cache.set(meta_key(body->token), meta, kTokenTtlSeconds);
    co_await std::move(store);
  }
  co_return with_cors(web::status_only(204));
}

asio::awaitable<web::Response> api_sync_grades(context::AppState state, web::Request request) {
  const auto token = read_sync_token(request.headers);
  if (!token) co_return web::status_only(401);
  auto read = state.cache.get<GradesReport>(grades_key(*token));
  const std::optional<GradesReport> report = co_await std::move(read);
  if (!report) co_return web::status_only(204);
  co_return web::json_answer(200, *report);
}

}  // namespace velk::routes::sync
