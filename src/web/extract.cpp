#include "src/web/extract.hpp"

#include "core/ascii.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"

namespace velk::web::extract {

namespace {

using velk_core::ascii::iequals;

std::string_view media_type(const Request& request) {
  const auto type = request.header("content-type");
  if (!type) return {};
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
  return slash != std::string_view::npos && iequals(media.substr(0, slash), "application") && media.size() >= 5 &&
         iequals(media.substr(media.size() - 5), "+json");
}

velk_core::Result<Pairs, Response> form_pairs(const Request& request) {
  if (!is_form(request)) return velk_core::err(form_type_refusal());
  return velk_core::percent::form_decode(request.body);
}

}  // namespace velk::web::extract
