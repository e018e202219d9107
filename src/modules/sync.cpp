/*
 * Carries a grades report from a student's browser into the cache, filed under a token.
 * `page_token` settles the token and stores a `true` marker for it, `bookmarklet_href` writes it
 * into the link, `ingest` accepts a posted body only while that marker is live, and `grades` reads
 * the report back. The cache entries keyed by the token are the only state these steps share, so
 * an ingest can succeed only after the marker has been stored.
 */
#include "src/modules/sync.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "core/grades.hpp"
#include "core/percent.hpp"
#include "src/context/request_helpers.hpp"
#include "src/support/blocking.hpp"
#include "src/support/random_id.hpp"

namespace velk::modules::sync {

namespace asio = boost::asio;
using velk_core::models::GradesReport;

namespace {

// Bytes that can stand in the script's single-quoted string and in its
// address as they are, besides letters, digits and "-._~".
constexpr std::string_view kScriptKeeps = ":/[]";

// Encoded twice: the browser decodes the address once before it runs it, so
// every "%" of the first pass is written "%25".
void append_encoded(std::string& out, std::string_view text) {
  namespace percent = velk_core::percent;
  // A quote becomes "%27" in the first pass and "%2527" in the second; the browser's single decode
  // leaves "%27", so the quote never closes the script's string.
  out += percent::percent_encode(percent::percent_encode(text, kScriptKeeps), kScriptKeeps);
}

}  // namespace

std::optional<SyncIngest> read_ingest(std::string_view body) {
  const auto doc = velk_core::json::parse(body);
  // Valid JSON of another shape, such as an array or a bare string, is refused here, before any
  // field is read.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto ingest = velk_core::json::from_value<SyncIngest>(*doc);
  if (!ingest) return std::nullopt;
  return std::move(*ingest);
}

std::optional<std::string> read_sync_token(const web::Headers& headers) {
  const auto header = context::readable_header(headers, "cookie");
  if (!header) return std::nullopt;
  const auto value = context::cookie_value(*header, std::string(kCookieName) + "=");
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::string sync_cookie(std::string_view token, bool local) {
  return context::server_cookie(kCookieName, token, "/", "Lax", kTokenTtlSeconds, local);
}

std::string token_key(std::string_view token) { return "sync:" + std::string(token); }
std::string grades_key(std::string_view token) { return "syncgrades:" + std::string(token); }
std::string meta_key(std::string_view token) { return "syncmeta:" + std::string(token); }

bool is_sync_token(std::string_view token) { return support::random_id::is_new_uuid(token); }

std::string new_sync_token() { return support::random_id::new_uuid(); }

asio::awaitable<std::string> page_token(cache::Cache cache, std::optional<std::string> presented) {
  // The check must come before the move: an absent or malformed cookie value falls through to a
  // new token.
  std::string token = presented && is_sync_token(*presented) ? std::move(*presented) : new_sync_token();
  // The marker has to stay a bool, because `ingest` reads this key as one and refuses everything
  // but `true`. Storing it again for a returning browser restarts its lifetime.
  auto store = cache.set(token_key(token), true, kTokenTtlSeconds);
  co_await std::move(store);
  co_return token;
}

std::string public_origin(const context::config::Config& config) {
  // All trailing slashes go, since `bookmarklet_href` appends a path that starts with its own.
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
  // The quote closes the address string and the current time is appended by the script itself, so
  // each click asks for a new address instead of reusing a cached copy.
  out += "&_='+Date.now();document.body.appendChild(s);})();";
  return out;
}

std::string intranet_host(const context::config::Config& config) {
  // The configured address is tried first; one that does not parse, or parses without a host,
  // gives way to the default. A name without a scheme is such a case.
  for (std::string_view base : {std::string_view(config.addresses.pass_base), context::config::kDefaultPassOrigin}) {
    auto parsed = boost::urls::parse_uri(base);
    if (parsed && !parsed->host().empty()) return std::string(parsed->host());
  }
  return {};
}

asio::awaitable<IngestOutcome> ingest(cache::Cache cache, std::string text) {
  // The task borrows `text` by reference, which holds because this coroutine's frame keeps it
  // alive until the result is awaited.
  auto decoding = support::blocking::run([&text] { return read_ingest(text); }, std::optional<SyncIngest>());
  std::optional<SyncIngest> body = co_await std::move(decoding);
  if (!body) co_return IngestOutcome::BadJson;
  // Only the page's own tokens: anything else could never have been handed
  // out, and is refused before it reaches a key.
  if (!is_sync_token(body->token)) co_return IngestOutcome::UnknownToken;
  auto known = cache.get<bool>(token_key(body->token));
  const std::optional<bool> live = co_await std::move(known);
  // An absent marker and a stored `false` both differ from `true`, so either one refuses the post.
  if (live != true) co_return IngestOutcome::UnknownToken;
  if (!body->grades_html.empty()) {
    auto parsing = support::blocking::run(
        [&body] {
          return std::optional<GradesReport>(
              velk_core::grades::parse_grades(body->grades_html, velk_core::grades::known_ects_map()));
        },
        std::optional<GradesReport>());
    const std::optional<GradesReport> report = co_await std::move(parsing);
    // Leaving before any write keeps an earlier report and earlier names as they were.
    if (!report) co_return IngestOutcome::Unparsable;
    auto store = cache.set(grades_key(body->token), *report, kTokenTtlSeconds);
    co_await std::move(store);
  }
  // One of the two is enough, and the entry is replaced as a whole: a post with only a name stores
  // an empty `user_id`.
  if (!body->user_id.empty() || !body->name.empty()) {
    // Both members are strings, so swapping them would still compile; the order must follow
    // `SyncMeta`.
    const SyncMeta meta{body->name, body->user_id};
    auto store = cache.set(meta_key(body->token), meta, kTokenTtlSeconds);
    co_await std::move(store);
  }
  co_return IngestOutcome::Stored;
}

asio::awaitable<std::optional<GradesReport>> grades(cache::Cache cache, std::string token) {
  auto read = cache.get<GradesReport>(grades_key(token));
  co_return co_await std::move(read);
}

}  // namespace velk::modules::sync
