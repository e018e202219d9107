// The grades sync without a password: the student's own browser, signed in
// to the intranet, reads the grades report there with a bookmarklet and
// posts it under a personal sync token that the "/sync" page hands out.
// Here: the token and its keys, the bookmarklet link, and the ingest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "core/grades_models.hpp"
#include "core/json.hpp"
#include "src/cache/cache.hpp"
#include "src/context/config.hpp"
#include "src/web/message.hpp"

namespace velk::modules::sync {

inline constexpr std::uint64_t kTokenTtlSeconds = 34560000;  // 400 days

inline constexpr std::string_view kCookieName = "velk_sync";

// The value of the first "velk_sync=" piece of the first Cookie header (it
// may be empty); none without one, or when that header holds a byte other
// than a tab or visible ASCII.
std::optional<std::string> read_sync_token(const web::Headers& headers);

// The "Set-Cookie" value that keeps `token` for 400 days.
std::string sync_cookie(std::string_view token, bool local);

// Keys; none of them travels to the remote shared cache.
std::string token_key(std::string_view token);   // "sync:{token}"
std::string grades_key(std::string_view token);  // "syncgrades:{token}"
std::string meta_key(std::string_view token);    // "syncmeta:{token}"

// Whether `token` is a version-4 UUID in its hyphenated lower-case form,
// the only form the page ever hands out.
bool is_sync_token(std::string_view token);
// A fresh token.
std::string new_sync_token();

// The token the page shows: the browser's own when it is one the page made,
// else a new one; (re)stored for 400 days either way. A value that is not
// one of our tokens is never stored nor written into the link: it could
// carry script into the bookmarklet.
boost::asio::awaitable<std::string> page_token(cache::Cache cache, std::optional<std::string> presented);

// Where the bookmarklet loads its script from and posts to: the configured
// public address without its trailing "/", else "http://" + the listen
// address. The request's Host never counts: a forged one would make the
// page hand out a link that runs foreign code in the intranet's tab.
std::string public_origin(const context::config::Config& config);

// The bookmarklet's "javascript:" address. Both values are percent-encoded
// outside a set of characters that cannot end the script's string, then
// every "%" again, since the browser decodes the address once before it
// runs it.
std::string bookmarklet_href(std::string_view origin, std::string_view token);

// The host name of the intranet base address, named by the page's note.
std::string intranet_host(const context::config::Config& config);

// The body the bookmarklet posts.
struct SyncIngest {
  std::string token;
  std::string user_id;
  std::string name;
  std::string grades_html;
  static constexpr std::string_view json_name = "SyncIngest";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("token", &SyncIngest::token), field("user_id", &SyncIngest::user_id).or_default(),
                      field("name", &SyncIngest::name).or_default(),
                      field("grades_html", &SyncIngest::grades_html).or_default()};
  }
};

// What the ingest keeps beside the report, members in this order.
struct SyncMeta {
  std::string name;
  std::string user_id;
  static constexpr std::string_view json_name = "SyncMeta";
  static constexpr auto json_fields() {
    using velk_core::json::field;
    return std::tuple{field("name", &SyncMeta::name), field("user_id", &SyncMeta::user_id)};
  }
};

enum class IngestOutcome {
  Stored,
  BadJson,       // not a JSON object with a text "token"
  UnknownToken,  // not one the page handed out, or expired
  Unparsable,    // the report could not be read
};

// A posted body as the ingest reads it: a JSON object with a text "token"
// and, optionally, text "user_id", "name" and "grades_html"; none otherwise.
std::optional<SyncIngest> read_ingest(std::string_view body);

// Reads a posted body and keeps its report and its names under the token.
// Anyone may post (the page hands a token to every visitor), so both
// parses run on the blocking-work pool: the event loop never waits on a
// visitor's page.
boost::asio::awaitable<IngestOutcome> ingest(cache::Cache cache, std::string body);

// The report kept under the token, if any.
boost::asio::awaitable<std::optional<velk_core::models::GradesReport>> grades(cache::Cache cache, std::string token);

}  // namespace velk::modules::sync
