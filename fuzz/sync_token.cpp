// The grades sync's token in the Cookie header of a request to the "/sync"
// page: each input line is one header ("name: value"). The token is the
// first "velk_sync=" piece of the first Cookie header when that header is
// readable text; the page then shows that token only when it is one of
// ours, else a fresh one (which the bookmarklet's link carries), and a
// value that is not one of our tokens is never stored.
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/ascii.hpp"
#include "fuzz/check.hpp"
#include "fuzz/run.hpp"
#include "src/cache/cache.hpp"
#include "src/modules/sync.hpp"
#include "src/web/message.hpp"

namespace syncing = velk::modules::sync;
using velk_core::ascii::iequals;
using velk_core::ascii::trim_blanks;

namespace {

// The first "velk_sync=" piece of a Cookie value, read here apart.
std::optional<std::string_view> first_piece(std::string_view value) {
  for (std::size_t at = 0; at <= value.size();) {
    const std::size_t semicolon = std::min(value.find(';', at), value.size());
    const std::string_view piece = trim_blanks(value.substr(at, semicolon - at));
    if (piece.starts_with("velk_sync=")) return piece.substr(10);
    at = semicolon + 1;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velk::fuzz::text_of(data, size);
  velk::web::Headers headers;
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t nl = std::min(input.find('\n', at), input.size());
    const std::string_view line = input.substr(at, nl - at);
    const std::size_t colon = line.find(':');
    headers.emplace_back(std::string(line.substr(0, colon)),
                         colon == std::string_view::npos ? std::string() : std::string(trim_blanks(line.substr(colon + 1))));
    at = nl + 1;
  }
  const auto token = syncing::read_sync_token(headers);

  std::optional<std::string_view> expected;
  for (const auto& [name, value] : headers) {
    if (!iequals(name, "cookie")) continue;
    if (velk::web::is_header_text(value)) expected = first_piece(value);
    break;
  }
  VELK_FUZZ_CHECK(token.has_value() == expected.has_value());
  if (token) VELK_FUZZ_CHECK(*token == *expected && token->find(';') == std::string::npos);

  boost::asio::io_context io;
  const auto cache = velk::cache::Cache::in_memory();
  const std::string shown = velk::fuzz::run(io, syncing::page_token(cache, token));
  VELK_FUZZ_CHECK(syncing::is_sync_token(shown));
  VELK_FUZZ_CHECK((token && shown == *token) == (token && syncing::is_sync_token(*token)));
  VELK_FUZZ_CHECK(velk::fuzz::run(io, cache.exists(syncing::token_key(shown))));
  if (token && !syncing::is_sync_token(*token)) {
    VELK_FUZZ_CHECK(!velk::fuzz::run(io, cache.exists(syncing::token_key(*token))));
  }
  return 0;
}
