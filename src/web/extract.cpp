/*
 * Checks a request's declared media type before decoding its body, and turns each failure into a
 * plain-text answer that the caller can send as it is. The JSON array reader runs in place for
 * small bodies and on the blocking pool for larger ones, through the same function, so both ways
 * refuse alike.
 */
#include "src/web/extract.hpp"

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/json_head.hpp"
#include "core/unicode.hpp"
#include "src/support/blocking.hpp"

namespace velk::web::extract {

namespace {

using velk_core::ascii::iequals;

std::string_view media_type(const Request& request) {
  const auto type = request.header("content-type");
  if (!type) return {};
  // Without a ';' the search gives `npos`, and `substr` then takes the whole value;
  // "application/json; charset=utf-8" is cut to "application/json".
  return velk_core::unicode::trim(type->substr(0, type->find(';')));
}

Response refusal(int status, std::string_view prefix, std::string_view reason) {
  std::string body(prefix);
  if (!reason.empty()) {
    body += ": ";
    body += reason;
  }
  return text(status, std::move(body));
}

}  // namespace

Response query_refusal(std::string_view reason) {
  return refusal(400, "Failed to deserialize query string", reason);
}
Response form_type_refusal() {
  return text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}
Response form_refusal(std::string_view reason) { return refusal(422, "Failed to deserialize form body", reason); }
Response json_type_refusal() { return text(415, "Expected request with `Content-Type: application/json`"); }
Response json_syntax_refusal(std::string_view reason) {
  return refusal(400, "Failed to parse the request body as JSON", reason);
}
Response json_data_refusal(std::string_view reason) {
  return refusal(422, "Failed to deserialize the JSON body into the target type", reason);
}

bool is_form(const Request& request) { return iequals(media_type(request), "application/x-www-form-urlencoded"); }

bool is_json(const Request& request) {
  const std::string_view media = media_type(request);
  if (iequals(media, "application/json")) return true;
  const auto slash = media.find('/');
  // "application/problem+json" passes: "application" stands before the slash and the last five
  // characters are "+json". "text/x+json" fails on the first part.
  return slash != std::string_view::npos && iequals(media.substr(0, slash), "application") && media.size() >= 5 &&
         iequals(media.substr(media.size() - 5), "+json");
}

velk_core::Result<Pairs, Response> form_pairs(const Request& request) {
  if (!is_form(request)) return velk_core::err(form_type_refusal());
  return velk_core::percent::form_decode(request.body);
}

JsonItems json_array(const Request& request, std::size_t max_items) {
  if (!is_json(request)) return velk_core::err(json_type_refusal());
  auto value = json::parse_array_head(request.body, max_items);
  if (!value) return velk_core::err(json_syntax_refusal(value.error().message));
  // Well-formed JSON of another kind, such as `{}`, is a fault of the data and not of the syntax:
  // 422, not 400.
  if (!value->is_array()) {
    return velk_core::err(json_data_refusal(std::string("invalid type: ") + value->type_name() + ", expected a sequence"));
  }
  std::vector<json::Value> items;
  items.reserve(value->size());
  // The parsed value is local and dropped on return, so its items are moved out rather than
  // copied.
  for (auto& item : *value) items.push_back(std::move(item));
  return items;
}

boost::asio::awaitable<std::optional<JsonItems>> json_array_off_loop(const Request& request, std::size_t max_items) {
  // The limit is inclusive: a body of exactly 65536 bytes is still parsed here.
  if (request.body.size() <= kInlineParseBytes) co_return std::optional<JsonItems>(json_array(request, max_items));
  // The task holds `request` by reference, so the caller must keep the request alive and unchanged
  // until this coroutine finishes. The empty optional is the fallback result, which sets a task
  // that did not complete apart from a refusal.
  auto parsing = support::blocking::run(
      [&request, max_items] { return std::optional<JsonItems>(json_array(request, max_items)); },
      std::optional<JsonItems>());
  co_return co_await std::move(parsing);
}

}  // namespace velk::web::extract
